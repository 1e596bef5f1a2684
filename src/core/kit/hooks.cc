/*
 * Folds the monotonic clock's seconds and nanoseconds into one 64-bit count.
 */
#include "core/kit/hooks.h"

#include <time.h>

namespace qv::kit::hooks {

int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace qv::kit::hooks

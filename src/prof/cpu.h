// Processor-time profiling: the process CPU-time timer (ITIMER_PROF) raises
// SIGPROF 100 times per second of processor time used; the handler records
// the interrupted thread's stack into a table that was set aside before the
// timer started (it never allocates or locks). One profile at a time.
//
//   if (Status s = StartCpuProfile(); !s.ok()) ...;
//   ... work ...
//   Result<std::string> gz = StopCpuProfile();   // samples/count, cpu/nanoseconds
#pragma once

#include <cstdint>
#include <string>

#include "core/kit/status.h"

namespace qv::prof {

inline constexpr int kCpuHz = 100;
inline constexpr int64_t kCpuPeriodNanos = 1'000'000'000 / kCpuHz;

// Fails when a profile is already running or something else in the process
// handles SIGPROF or runs the processor-time timer.
Status StartCpuProfile();

// Stops the timer, waits for handlers still running and returns the
// gzip-compressed profile of the time since StartCpuProfile. Fails when no
// profile is running.
Result<std::string> StopCpuProfile();

}  // namespace qv::prof

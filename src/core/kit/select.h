// Waiting for whichever comes first among several queues and signals, with
// an optional deadline. This is the one place where the agent waits on more
// than one thing at once:
//
//   switch (kit::WaitAny({&events, &ticks}, deadline)) {
//     case 0: ... events.TryTake() ...
//     case 1: ... ticks.TryTake() ...
//     case kit::kTimedOut: ...
//   }
//
// A queue is ready when Take() would not block (an item, or closed); a
// signal when it has fired. No source lock is held while waiting and no time
// is spent polling.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>

#include "core/kit/deadline.h"
#include "core/kit/waitable.h"

namespace qv::kit {

inline constexpr int kTimedOut = -1;

class WaitAnyImpl {
 public:
  // Returns the index (in argument order) of the first source found ready,
  // or kTimedOut when the deadline passed first.
  static int Wait(std::span<Waitable* const> sources,
                  std::optional<std::chrono::steady_clock::time_point> deadline);
};

inline int WaitAny(std::initializer_list<Waitable*> sources) {
  return WaitAnyImpl::Wait({sources.begin(), sources.size()}, std::nullopt);
}

inline int WaitAny(std::initializer_list<Waitable*> sources,
                   std::chrono::steady_clock::time_point deadline) {
  return WaitAnyImpl::Wait({sources.begin(), sources.size()}, deadline);
}

// For a set of sources that changes from one wait to the next.
inline int WaitAny(std::span<Waitable* const> sources,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  return WaitAnyImpl::Wait(sources, deadline);
}

template <class Rep, class Period>
int WaitAnyFor(std::initializer_list<Waitable*> sources, std::chrono::duration<Rep, Period> d) {
  return WaitAnyImpl::Wait({sources.begin(), sources.size()},
                           DeadlineAfter(std::chrono::steady_clock::now(), d));
}

}  // namespace qv::kit

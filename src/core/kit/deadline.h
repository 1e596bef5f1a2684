// Deadlines from durations that may be as long as their type allows. An
// interval read from an option, a time-out from a setting or a test's
// "never" can pass the clock's range when added to the present; the sum
// then wraps into the past and a wait meant to last for ever ends at once.
// Here such a sum stops at the clock's last instant, which no wait reaches:
//
//   auto deadline = kit::DeadlineAfter(clock.Steady(), interval);
//
// Every "now + duration" in the agent whose duration comes from a caller
// goes through DeadlineAfter.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qv::kit {

// d in nanoseconds, held at the limits of std::chrono::nanoseconds when it
// lies beyond them (hours::max() is far beyond).
template <class Rep, class Period>
constexpr std::chrono::nanoseconds SaturatingNanoseconds(std::chrono::duration<Rep, Period> d) {
  using std::chrono::nanoseconds;
  // Compared in long double, which holds every 64-bit integer exactly on
  // the platforms the agent runs on and the range of every duration type.
  const long double ns =
      std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(d).count();
  if (ns >= static_cast<long double>(nanoseconds::max().count())) return nanoseconds::max();
  if (ns <= static_cast<long double>(nanoseconds::min().count())) return nanoseconds::min();
  return std::chrono::duration_cast<nanoseconds>(d);
}

// The instant d after t; the clock's last instant when that lies beyond
// it, its first when a negative d reaches before it.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> DeadlineAfter(std::chrono::time_point<Clock, Dur> t,
                                                            std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_same_v<Dur, std::chrono::nanoseconds>,
                "the agent's clocks count nanoseconds");
  using TimePoint = std::chrono::time_point<Clock, Dur>;
  const std::chrono::nanoseconds n = SaturatingNanoseconds(d);
  const Dur since = t.time_since_epoch();
  if (n > Dur::zero() && since > Dur::max() - n) return TimePoint::max();
  if (n < Dur::zero() && since < Dur::min() - n) return TimePoint::min();
  return t + n;
}

}  // namespace qv::kit

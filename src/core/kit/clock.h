// The one time source of the agent: wall time (stamps, alignment), steady
// time (intervals, deadlines) and waiting until a steady deadline. Components
// take a Clock& so that tests can hand them a ManualClock and move time by
// hand instead of sleeping; RealClock() is every component's default.
//
//   kit::Clock& clock = kit::RealClock();
//   auto deadline = kit::DeadlineAfter(clock.Steady(), 5s);
//   switch (clock.WaitAny({&stopped}, deadline)) {
//     case 0: ...               // stopped fired first
//     case kit::kTimedOut: ...  // the deadline passed
//   }
//
// Thread-safe: every operation may be called from any task.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "core/kit/deadline.h"
#include "core/kit/mutex.h"
#include "core/kit/select.h"
#include "core/kit/signal.h"
#include "core/kit/thread_annotations.h"

namespace qv::kit {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  virtual WallTime Wall() = 0;
  virtual SteadyTime Steady() = 0;

  // Like kit::WaitAny, with the deadline read on this clock: the index of the
  // first ready source, or kTimedOut once Steady() has reached the deadline.
  // Without a deadline it waits for a source only.
  virtual int WaitAny(std::span<Waitable* const> sources, std::optional<SteadyTime> deadline) = 0;

  // Sleeps until `wake` is poked or, with a deadline, until Steady() has
  // reached it; returns whether it was poked. The poke stays for
  // wake.Take(). This is how a kit::Loop sleeps.
  virtual bool WaitWakeup(Wakeup& wake, std::optional<SteadyTime> deadline) {
    Waitable* const sources[] = {&wake};
    return WaitAny(sources, deadline) == 0;
  }

  int WaitAny(std::initializer_list<Waitable*> sources, SteadyTime deadline) {
    return WaitAny(std::span<Waitable* const>(sources.begin(), sources.size()), deadline);
  }
  void SleepUntil(SteadyTime deadline) { (void)WaitAny({}, deadline); }
  // A d too long to schedule sleeps for ever.
  void SleepFor(std::chrono::nanoseconds d) { SleepUntil(DeadlineAfter(Steady(), d)); }
};

// The system's clocks. Lives for the whole process.
Clock& RealClock();

// A clock that stands still until a test moves it. Waits on it block (in real
// time) until a source is ready or Advance() moves steady time to their
// deadline. Wall and steady time move together; SetWall() jumps the wall
// clock alone. Steady time starts at an arbitrary fixed instant.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime(std::chrono::hours(24 * 365 * 50)));
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  WallTime Wall() override EXCLUDES(mu_);
  SteadyTime Steady() override EXCLUDES(mu_);
  int WaitAny(std::span<Waitable* const> sources, std::optional<SteadyTime> deadline) override
      EXCLUDES(mu_);
  using Clock::WaitAny;

  // Moves both clocks forward and wakes every waiter whose deadline is reached.
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu_);
  void SetWall(WallTime t) EXCLUDES(mu_);

  // The number of tasks now waiting on this clock with a deadline.
  std::size_t Sleepers() EXCLUDES(mu_);
  // Blocks until at least n tasks wait with a deadline at or before
  // Steady() + within, so that a test moves time only once the task under
  // test is asleep. Returns false when that has not happened in `patience`
  // of real time (a hang, never a measure of speed).
  bool AwaitSleepers(std::size_t n,
                     std::chrono::nanoseconds within = std::chrono::nanoseconds::max(),
                     std::chrono::seconds patience = std::chrono::seconds(10)) EXCLUDES(mu_);

 private:
  struct sleeper {
    SteadyTime deadline;
    Signal* due;
  };

  Mutex mu_;
  CondVar sleepersChanged_;
  WallTime wall_ GUARDED_BY(mu_);
  SteadyTime steady_ GUARDED_BY(mu_);
  std::vector<sleeper> sleepers_ GUARDED_BY(mu_);
};

}  // namespace qv::kit

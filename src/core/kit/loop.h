// An event loop: timers and waitable sources (queues, signals) whose
// callbacks run one at a time on the one thread that calls Run(). Tasks
// that do a little work at given instants (the ticker, the collectors, the
// aggregator sender's pacing) share it, so that the work of one instant
// costs one wake-up instead of one per task.
//
//   kit::Loop loop;
//   loop.Watch(ticks, [&] { if (auto t = ticks.TryTake()) ...; });
//   loop.At(clock.Steady() + 1s, [&] { ... });
//   loop.Run();   // until Quit()
//
// The loop waits through its clock on the kit's own notifiers, so its
// sources are the very queues and signals that threads wait on: a thread puts into a
// queue, the loop's callback takes from it, and the other way round. A
// callback must never wait itself (no Put on a full queue, no Take, no
// sleep); a task that must wait for room in a queue watches the queue's
// Room() instead.
//
// Threads: At, Cancel, Watch and Unwatch only on the loop's thread (in a
// callback) or before Run(); Post and Quit from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/queue.h"
#include "core/kit/waitable.h"

namespace qv::kit {

class Loop {
 public:
  using Id = uint64_t;
  using SteadyTime = Clock::SteadyTime;

  explicit Loop(Clock& clock = RealClock());
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Clock& clock() const { return clock_; }

  // Runs fn once, on the loop, when the clock's steady time reaches `at`.
  // With a `slack`, fn may run up to that much earlier when the loop is
  // awake then anyway, so that work whose exact instant does not matter
  // shares a wake-up with other work. With a `lateness`, fn may run up to
  // that much later when another timer (one without lateness) wakes the
  // loop within that time anyway: the loop then wakes once, for both. It
  // never wakes later than `at` for fn alone. Timers run in one wake-up run
  // in the order of `at`, then of creation.
  Id At(SteadyTime at, std::function<void()> fn,
        std::chrono::nanoseconds slack = std::chrono::nanoseconds::zero(),
        std::chrono::nanoseconds lateness = std::chrono::nanoseconds::zero());
  // A timer that has not run yet does not run. Unknown ids are ignored.
  void Cancel(Id id);
  // Calls fn whenever `source` is ready, until Unwatch: fn must take what
  // made it ready, or unwatch it, or the loop calls it again at once.
  // `source` must outlive the watch.
  Id Watch(Waitable& source, std::function<void()> fn);
  void Unwatch(Id id);

  // Runs fn on the loop soon, in the order posted. Any thread.
  void Post(std::function<void()> fn);
  // Makes Run() return once the callback now running (if any) is done. Any
  // thread.
  void Quit();

  // Runs timers and watches on the calling thread until Quit().
  void Run();

 private:
  struct timer {
    SteadyTime earliest;  // at - slack
    SteadyTime latest;    // at + lateness
    std::function<void()> fn;
  };
  // While Run() runs, each watch's notifier stays attached to its source,
  // so that a sleep is one wait on wake_ and a wake-up looks only at the
  // sources whose notifier was poked; before and after Run() nothing is
  // attached, so sources need to outlive only the loop's running.
  struct watch {
    watch(Id id, Waitable* source, std::function<void()> fn, Wakeup& wake)
        : id(id), source(source), fn(std::move(fn)), poked(wake) {}
    const Id id;
    Waitable* const source;
    std::function<void()> fn;
    Notifier poked;
    bool dead = false;  // unwatched while Run() runs: dropped between rounds
  };
  void attach(watch& w);
  void detach(watch& w);
  // Drops the unwatched watches from watches_.
  void sweep();
  // Runs the posted functions and the callbacks of the sources poked ready.
  void serve();

  Clock& clock_;
  Id next_ = 1;
  bool quit_ = false;  // loop thread only
  // The first timer that may run at `now`, or timers_.end().
  std::map<std::pair<SteadyTime, Id>, timer>::iterator runnable(SteadyTime now);
  // When the loop must wake for its timers, or nothing without timers.
  std::optional<SteadyTime> wakeAt() const;

  // By (due instant, id): the order timers run in.
  std::map<std::pair<SteadyTime, Id>, timer> timers_;
  std::map<Id, SteadyTime> timerAt_;
  // By id, the order sources are served in (ids only grow, so a new watch
  // goes last). Loop thread only; indices stay put during a round.
  std::vector<std::unique_ptr<watch>> watches_;
  bool running_ = false;      // inside Run(): watches are attached
  watch* serving_ = nullptr;  // the watch whose callback runs now
  bool dead_ = false;         // some watch is unwatched but not yet dropped
  Wakeup wake_;               // what Run() sleeps on
  Queue<std::function<void()>> posted_{64};
  Notifier postedPoked_{wake_};
};

}  // namespace qv::kit

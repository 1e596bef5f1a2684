/*
 * Implements the system clock and one that moves only by hand. A timed wait on the manual clock
 * lists a Signal from its own stack in sleepers_, blocks on it along with the caller's sources,
 * and unlists it before returning; Advance fires the signals that have come due. mu_ guards both
 * times and the list, and is not held while a waiter blocks, so Advance can get in.
 */
#include "core/kit/clock.h"

#include <algorithm>

namespace qv::kit {
namespace {

class realClock final : public Clock {
 public:
  WallTime Wall() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  int WaitAny(std::span<Waitable* const> sources, std::optional<SteadyTime> deadline) override {
    return WaitAnyImpl::Wait(sources, deadline);
  }
  bool WaitWakeup(Wakeup& wake, std::optional<SteadyTime> deadline) override {
    return wake.Wait(deadline);
  }
};

}  // namespace

Clock& RealClock() {
  static realClock* clock = new realClock;  // never destroyed: tasks may outlive main
  return *clock;
}

ManualClock::ManualClock(WallTime wall)
    : wall_(wall), steady_(SteadyTime(std::chrono::hours(1000))) {}

Clock::WallTime ManualClock::Wall() {
  MutexLock l(mu_);
  return wall_;
}

Clock::SteadyTime ManualClock::Steady() {
  MutexLock l(mu_);
  return steady_;
}

int ManualClock::WaitAny(std::span<Waitable* const> sources, std::optional<SteadyTime> deadline) {
  // This wait is not listed, so Sleepers and AwaitSleepers do not count it.
  if (!deadline) return WaitAnyImpl::Wait(sources, std::nullopt);
  // The deadline becomes one more source: a signal that Advance() fires.
  Signal due;
  {
    MutexLock l(mu_);
    // Checked and listed under one hold of mu_: an Advance in between would otherwise miss this
    // sleeper.
    if (steady_ >= *deadline) {
      due.Fire();
    } else {
      sleepers_.push_back({*deadline, &due});
      sleepersChanged_.NotifyAll();
    }
  }
  std::vector<Waitable*> all(sources.begin(), sources.end());
  // Placed last, so its index is sources.size(): with two sources, a result of 2 means the
  // deadline.
  all.push_back(&due);
  int ready = WaitAnyImpl::Wait(all, std::nullopt);
  {
    MutexLock l(mu_);
    // sleepers_ points at the local due, so the entry must go before this function returns.
    sleepers_.erase(std::remove_if(sleepers_.begin(), sleepers_.end(),
                                   [&](const sleeper& s) { return s.due == &due; }),
                    sleepers_.end());
    sleepersChanged_.NotifyAll();
  }
  return ready == static_cast<int>(sources.size()) ? kTimedOut : ready;
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  MutexLock l(mu_);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(d);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  // Firing under mu_ keeps each signal alive: its waiter removes it only
  // under mu_. A signal's own lock is never held while taking mu_.
  for (const sleeper& s : sleepers_) {
    if (s.deadline <= steady_) s.due->Fire();
  }
}

void ManualClock::SetWall(WallTime t) {
  MutexLock l(mu_);
  wall_ = t;
}

std::size_t ManualClock::Sleepers() {
  MutexLock l(mu_);
  return sleepers_.size();
}

bool ManualClock::AwaitSleepers(std::size_t n, std::chrono::nanoseconds within,
                                std::chrono::seconds patience) {
  // Real time, because steady_ stands still while a test waits here.
  const auto giveUp = DeadlineAfter(std::chrono::steady_clock::now(), patience);
  MutexLock l(mu_);
  for (;;) {
    std::size_t waiting = 0;
    for (const sleeper& s : sleepers_) {
      // A fired sleeper stays listed until its task runs again; it is already waking, so it does
      // not count.
      if (s.deadline - steady_ <= within && !s.due->Fired()) ++waiting;
    }
    if (waiting >= n) return true;
    if (!sleepersChanged_.WaitUntil(mu_, giveUp)) return false;
  }
}

}  // namespace qv::kit

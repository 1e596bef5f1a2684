// One-shot signal (a latch). Fire() releases every present and future
// waiter; it can be fired only once and never reset. Thread-safe.
#pragma once

#include <chrono>

#include "core/kit/deadline.h"
#include "core/kit/mutex.h"
#include "core/kit/thread_annotations.h"
#include "core/kit/waitable.h"

namespace qv::kit {

class Signal : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal. Returns true for the call that raised it, false when
  // it had already been raised.
  bool Fire() EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (fired_) return false;
      fired_ = true;
    }
    cv_.NotifyAll();
    waiters_.NotifyAll();
    return true;
  }

  bool Fired() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return fired_;
  }

  void Wait() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!fired_) cv_.Wait(mu_);
  }

  // Returns whether the signal was raised before the deadline.
  template <class Clock, class Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) const EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!fired_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
    return fired_;
  }

  // A d too long to schedule waits for the signal alone.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(DeadlineAfter(std::chrono::steady_clock::now(), d));
  }

  bool AttachAndCheck(Notifier* n) override EXCLUDES(mu_) {
    waiters_.Add(n);
    return Fired();
  }
  void Detach(Notifier* n) override { waiters_.Remove(n); }
  bool IsReady() override { return Fired(); }

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
  NotifierList waiters_;  // poked after mu_ is let go
};

}  // namespace qv::kit

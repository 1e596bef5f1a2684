// One-shot signal (a latch). Fire() releases every present and future
// waiter; it can be fired only once and never reset. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/kit/waitable.h"

namespace qv::kit {

class Signal : public Waitable {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal. Returns true for the call that raised it, false when
  // it had already been raised.
  bool Fire() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (fired_) return false;
      fired_ = true;
      waiters_.NotifyAll();
    }
    cv_.notify_all();
    return true;
  }

  bool Fired() const {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }

  void Wait() const {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return fired_; });
  }

  // Returns whether the signal was raised before the deadline.
  template <class Clock, class Dur>
  bool WaitUntil(std::chrono::time_point<Clock, Dur> deadline) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_until(l, deadline, [this] { return fired_; });
  }

  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }

  bool AttachAndCheck(Notifier* n) override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(n);
    return fired_;
  }
  void Detach(Notifier* n) override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(n);
  }
  bool IsReady() override { return Fired(); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;     // guarded by mu_
  NotifierList waiters_;   // guarded by mu_
};

}  // namespace qv::kit

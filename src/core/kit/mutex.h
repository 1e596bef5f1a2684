// An annotated mutex, its scoped lock and a condition variable that waits on
// it. Use these for state shared between tasks so that the lock that guards a
// field is written next to the field, and clang checks every access:
//
//   kit::Mutex mu_;
//   std::map<std::string, int> counts_ GUARDED_BY(mu_);
//
// Waiting is written as a loop over the guarded condition, so that the
// condition is read under the lock where the analysis can see it:
//
//   kit::MutexLock l(mu_);
//   while (items_.empty()) cv_.Wait(mu_);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/kit/hooks.h"
#include "core/kit/thread_annotations.h"

namespace qv::kit {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() {
    if (hooks::ContendedHook h = hooks::contended.load(std::memory_order_relaxed)) [[unlikely]] {
      LockObserved(h);
      return;
    }
    mu_.lock();
  }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  // Out of line of the common path: only a held mutex is timed.
  void LockObserved(hooks::ContendedHook h) ACQUIRE() {
    if (mu_.try_lock()) return;
    int64_t start = hooks::MonotonicNanos();
    mu_.lock();
    h(hooks::MonotonicNanos() - start);
  }

  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable bound to a kit::Mutex at each wait. Wakes may be
// spurious: callers re-check their condition in a loop. Notify after
// releasing the lock where the woken task would otherwise only block on it.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    hooks::WaitedHook h = hooks::waited.load(std::memory_order_relaxed);
    int64_t start = h ? hooks::MonotonicNanos() : 0;
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();  // still held: the caller's scoped lock releases it
    if (h) [[unlikely]]
      h(hooks::MonotonicNanos() - start);
  }

  // Returns false once the deadline has passed.
  template <class Clock, class Dur>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<Clock, Dur> deadline) REQUIRES(mu) {
    hooks::WaitedHook h = hooks::waited.load(std::memory_order_relaxed);
    int64_t start = h ? hooks::MonotonicNanos() : 0;
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    bool in_time = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    if (h) [[unlikely]]
      h(hooks::MonotonicNanos() - start);
    return in_time;
  }

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace qv::kit

// The seam that lets one task wait on several queues and signals at once
// (WaitAny in select.h). A Waitable keeps a list of attached Notifiers and
// pokes each of them whenever it may have become ready; WaitAny owns one
// Notifier for the duration of a wait. Lock order: a Waitable's list of
// Notifiers, then a Notifier's lock; a Waitable's own lock is never held
// while it pokes them, and nothing else is held across a wait.
#pragma once

#include <algorithm>
#include <vector>

#include "core/kit/mutex.h"
#include "core/kit/thread_annotations.h"

namespace qv::kit {

class Notifier {
 public:
  void Notify() EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      notified_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  friend class WaitAnyImpl;
  Mutex mu_;
  CondVar cv_;
  bool notified_ GUARDED_BY(mu_) = false;
};

class Waitable {
 public:
  virtual ~Waitable() = default;

  // Attaches n and returns whether the source is ready now. Checking and
  // attaching happen under the source's lock, so no wake-up is lost between.
  virtual bool AttachAndCheck(Notifier* n) = 0;
  virtual void Detach(Notifier* n) = 0;
  virtual bool IsReady() = 0;
};

// Bookkeeping shared by the concrete waitables, with a lock of its own.
// The owner pokes the list after letting go of its own lock, so that a
// woken task finds the source free instead of running only to block on it
// (on a single processor the woken task pre-empts the one that woke it).
// Notifying under the list's lock is what keeps an attached Notifier alive
// while it is poked: Remove takes the same lock. An owner attaches first
// and checks its state after, so a change made between the two is either
// seen by the check or followed by a poke.
class NotifierList {
 public:
  void Add(Notifier* n) EXCLUDES(mu_) {
    MutexLock l(mu_);
    list_.push_back(n);
  }
  void Remove(Notifier* n) EXCLUDES(mu_) {
    MutexLock l(mu_);
    list_.erase(std::remove(list_.begin(), list_.end(), n), list_.end());
  }
  void NotifyAll() EXCLUDES(mu_) {
    MutexLock l(mu_);
    for (Notifier* n : list_) n->Notify();
  }

 private:
  Mutex mu_;
  std::vector<Notifier*> list_ GUARDED_BY(mu_);
};

}  // namespace qv::kit

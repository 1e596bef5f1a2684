// The seam that lets one task wait on several queues and signals at once
// (WaitAny in select.h). A Waitable keeps a list of attached Notifiers and
// pokes each of them whenever it may have become ready; WaitAny owns one
// Notifier for the duration of a wait. Lock order: a Waitable's own lock,
// then a Notifier's lock; nothing else is held across a wait.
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

// Bookkeeping shared by the concrete waitables. Not thread-safe on its own:
// the owner keeps it as a field guarded by its own lock. Notifying under
// that lock is what keeps an attached Notifier alive while it is poked
// (Detach takes the same lock).
class NotifierList {
 public:
  void Add(Notifier* n) { list_.push_back(n); }
  void Remove(Notifier* n) { list_.erase(std::remove(list_.begin(), list_.end(), n), list_.end()); }
  void NotifyAll() {
    for (Notifier* n : list_) n->Notify();
  }

 private:
  std::vector<Notifier*> list_;
};

}  // namespace qv::kit

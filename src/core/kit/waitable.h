// The seam that lets one task wait on several queues and signals at once
// (WaitAny in select.h). A Waitable keeps a list of attached Notifiers and
// pokes each of them whenever it may have become ready; WaitAny owns one
// Notifier for the duration of a wait. Lock order: a Waitable's own lock is
// never held while it pokes its Notifiers, a list's lock is held only to add,
// remove or pin them, and nothing else is held across a wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kit/mutex.h"
#include "core/kit/sys.h"
#include "core/kit/thread_annotations.h"

namespace qv::kit {

// One waiting task's wake-up word: bit 0 says "poked since last cleared",
// the bits above count the pokers that have pinned it and not yet poked.
// Its owner sleeps on the word and, before it goes away, waits for the pins
// to drop to zero. A poke clears its pin and sets the bit in one step and
// only then wakes the owner, so the woken owner never waits for its poker.
class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

 private:
  friend class NotifierList;
  friend class WaitAnyImpl;
  static constexpr uint32_t kPoked = 1;
  static constexpr uint32_t kPin = 2;

  void pin() { word_.fetch_add(kPin, std::memory_order_relaxed); }
  // Sets the bit and drops the pin; from here on *this may be gone, so the
  // wake names only the word's address.
  void pokeAndUnpin() {
    uint32_t v = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(v, (v - kPin) | kPoked, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
    }
    FutexWakeAll(word_);
  }

  std::atomic<uint32_t> word_{0};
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
// The owner pokes the list after letting go of its own lock, and the list
// pokes its Notifiers after letting go of the list's lock, so that a woken
// task finds both free instead of running only to block on one of them (on
// a single processor the woken task pre-empts the one that woke it). A
// Notifier is pinned under the list's lock, which Remove also takes, and
// its owner waits for the pins to drop before it goes away; that keeps it
// alive while it is poked. An owner attaches first and checks its state
// after, so a change made between the two is either seen by the check or
// followed by a poke.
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
    // A list holds a waiter or two; more than kInline spill to the heap.
    constexpr std::size_t kInline = 8;
    Notifier* inline_[kInline];
    std::vector<Notifier*> spilled;
    std::size_t count = 0;
    {
      MutexLock l(mu_);
      count = list_.size();
      if (count > kInline) spilled = list_;
      for (std::size_t i = 0; i < count; ++i) {
        list_[i]->pin();
        if (count <= kInline) inline_[i] = list_[i];
      }
    }
    Notifier* const* pinned = count > kInline ? spilled.data() : inline_;
    for (std::size_t i = 0; i < count; ++i) pinned[i]->pokeAndUnpin();
  }

 private:
  Mutex mu_;
  std::vector<Notifier*> list_ GUARDED_BY(mu_);
};

}  // namespace qv::kit

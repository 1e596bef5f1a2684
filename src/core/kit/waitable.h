// The seam that lets one task wait on several queues and signals at once
// (WaitAny in select.h). A Waitable keeps a list of attached Notifiers and
// pokes each of them whenever it may have become ready; WaitAny owns one
// Notifier for the duration of a wait, a kit::Loop one per watched source
// for as long as it runs, all poking the loop's one Wakeup. Lock order: a
// Waitable's own lock is never held while it pokes its Notifiers, a list's
// lock is held only to add, remove or pin them, and nothing else is held
// across a wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/kit/mutex.h"
#include "core/kit/sys.h"
#include "core/kit/thread_annotations.h"

namespace qv::kit {

class Wakeup;

// One waiting task's wake-up word: bit 0 says "poked since last cleared",
// the bits above bit 1 count the pokers that have pinned it and not yet
// poked. Its owner sleeps on the word and, before it goes away, waits for
// the pins to drop to zero. A poke clears its pin and sets the bit in one
// step and only then wakes the owner, so the woken owner never waits for its
// poker.
//
// A Notifier made with a Wakeup does not wake anyone itself: it is one of
// several attached by one owner for as long as it watches a source (a
// kit::Loop's watch). Its poke sets its bit, pokes the Wakeup the owner
// sleeps on, and only then drops its pin, so that the Wakeup is alive while
// it is poked; its owner calls TakePoke() to learn which sources to look at.
class Notifier {
 public:
  Notifier() = default;
  explicit Notifier(Wakeup& forward) : forward_(&forward) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // For a Notifier made with a Wakeup, on its owner's task only. Clears the
  // bit and returns whether it was set: the source may have become ready
  // since the last call. It reads before it writes, since most sources are
  // idle; a poke that the read misses pokes the Wakeup after setting the
  // bit, so the owner's next round finds it.
  bool TakePoke() {
    if ((word_.load(std::memory_order_acquire) & kPoked) == 0) return false;
    return (word_.fetch_and(~kPoked, std::memory_order_acq_rel) & kPoked) != 0;
  }
  // Sets the bit and pokes the Wakeup as a source would: the owner looks at
  // the source again in its next round.
  void Poke();
  // Once detached from its source: waits until no poker that pinned it
  // earlier is still on its way, after which it may go.
  void AwaitUnpinned() {
    word_.fetch_or(kDraining, std::memory_order_acq_rel);
    for (uint32_t v; (v = word_.load(std::memory_order_acquire)) >= kPin;) {
      (void)FutexWait(word_, v, std::nullopt);
    }
    word_.fetch_and(~kDraining, std::memory_order_relaxed);
  }

 private:
  friend class NotifierList;
  friend class WaitAnyImpl;
  static constexpr uint32_t kPoked = 1;
  // Set by an owner waiting for the pins to drop, so that only then does the
  // last poker of a forwarding Notifier make a system call to wake it.
  static constexpr uint32_t kDraining = 2;
  static constexpr uint32_t kPin = 4;

  void pin() { word_.fetch_add(kPin, std::memory_order_relaxed); }
  // Sets the bit and drops the pin; from here on *this may be gone, so the
  // wake names only the word's address.
  void pokeAndUnpin();

  std::atomic<uint32_t> word_{0};
  Wakeup* const forward_ = nullptr;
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

// The word one task sleeps on while it watches several sources through
// Notifiers made with it (a kit::Loop): any of them pokes it. Poke() makes a
// system call only when the owner sleeps and the word was not poked yet, so
// pokes while the owner is busy (a loop's callback putting into a queue the
// loop watches) cost one atomic operation.
//
// It is a Waitable too, ready while poked, so that an owner may sleep on it
// through Clock::WaitAny (a ManualClock) instead of on its word.
class Wakeup final : public Waitable {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Any task.
  void Poke() {
    const uint32_t old = word_.fetch_or(kPoked, std::memory_order_acq_rel);
    if ((old & kPoked) != 0) return;  // whoever set it woke the owner
    if ((old & kSleeping) != 0) FutexWakeAll(word_);
    if ((old & kAttached) != 0) waiters_.NotifyAll();
  }
  // The owner's: clears the poke and returns whether there was one.
  bool Take() {
    if ((word_.load(std::memory_order_acquire) & kPoked) == 0) return false;
    return (word_.fetch_and(~kPoked, std::memory_order_acq_rel) & kPoked) != 0;
  }
  // The owner's: sleeps until poked or the deadline on the steady clock.
  // Returns whether it was poked; leaves the poke for Take().
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline);

  // A Notifier attached here makes every later Poke() lock the list as well;
  // only waits through a ManualClock do that.
  bool AttachAndCheck(Notifier* n) override {
    waiters_.Add(n);
    return (word_.fetch_or(kAttached, std::memory_order_acq_rel) & kPoked) != 0;
  }
  void Detach(Notifier* n) override { waiters_.Remove(n); }
  bool IsReady() override { return (word_.load(std::memory_order_acquire) & kPoked) != 0; }

 private:
  static constexpr uint32_t kPoked = 1;
  static constexpr uint32_t kSleeping = 2;
  static constexpr uint32_t kAttached = 4;  // never cleared

  std::atomic<uint32_t> word_{0};
  NotifierList waiters_;
};

inline void Notifier::pokeAndUnpin() {
  if (forward_ == nullptr) {
    uint32_t v = word_.load(std::memory_order_relaxed);
    while (!word_.compare_exchange_weak(v, (v - kPin) | kPoked, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
    }
    FutexWakeAll(word_);
    return;
  }
  word_.fetch_or(kPoked, std::memory_order_acq_rel);
  forward_->Poke();
  const uint32_t v = word_.fetch_sub(kPin, std::memory_order_acq_rel) - kPin;
  if ((v & kDraining) != 0 && v < kPin) FutexWakeAll(word_);
}

inline void Notifier::Poke() {
  word_.fetch_or(kPoked, std::memory_order_acq_rel);
  forward_->Poke();
}

}  // namespace qv::kit

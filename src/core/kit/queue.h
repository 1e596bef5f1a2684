// Bounded FIFO shared by producer and consumer tasks. Thread-safe.
// Put() blocks while full and fails on a closed queue; Take() blocks while
// empty and returns nullopt once the queue is closed and drained. Items put
// before Close() are still delivered. Close() is idempotent.
//
// As a Waitable (see select.h) a queue is ready when a Take() would not
// block: it holds an item or it is closed.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "core/kit/mutex.h"
#include "core/kit/thread_annotations.h"
#include "core/kit/waitable.h"

namespace qv::kit {

enum class PutResult { kOk, kFull, kClosed };

template <class T>
class Queue : public Waitable {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) { assert(capacity > 0); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits while the queue is full. Returns false (and drops item) when the
  // queue is or becomes closed.
  bool Put(T item) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      while (!closed_ && items_.size() >= capacity_) not_full_.Wait(mu_);
      if (closed_) return false;
      PushLocked(std::move(item));
    }
    notifyNotEmpty();
    return true;
  }

  PutResult TryPut(T item) EXCLUDES(mu_) { return TryPutFrom(item); }

  // Like TryPut, but moves from `item` only when it is queued (kOk): a
  // producer that finds the queue full keeps its item for a later try.
  PutResult TryPutFrom(T& item) EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (closed_) return PutResult::kClosed;
      if (items_.size() >= capacity_) return PutResult::kFull;
      PushLocked(std::move(item));
    }
    notifyNotEmpty();
    return PutResult::kOk;
  }

  // Waits for an item. nullopt means end-of-stream: closed and empty.
  std::optional<T> Take() EXCLUDES(mu_) {
    std::optional<T> out;
    {
      MutexLock l(mu_);
      while (!closed_ && items_.empty()) not_empty_.Wait(mu_);
      out = PopLocked();
    }
    if (out) notifyNotFull();
    return out;
  }

  // Like Take() but gives up at the deadline (nullopt, queue not closed).
  template <class Clock, class Dur>
  std::optional<T> TakeUntil(std::chrono::time_point<Clock, Dur> deadline) EXCLUDES(mu_) {
    std::optional<T> out;
    {
      MutexLock l(mu_);
      while (!closed_ && items_.empty()) {
        if (!not_empty_.WaitUntil(mu_, deadline)) break;
      }
      out = PopLocked();
    }
    if (out) notifyNotFull();
    return out;
  }

  // Never waits: nullopt when empty (use Drained() to tell end-of-stream).
  std::optional<T> TryTake() EXCLUDES(mu_) {
    std::optional<T> out;
    {
      MutexLock l(mu_);
      out = PopLocked();
    }
    if (out) notifyNotFull();
    return out;
  }

  void Close() EXCLUDES(mu_) {
    {
      MutexLock l(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.NotifyAll();
    not_full_.NotifyAll();
    waiters_.NotifyAll();
    room_.waiters.NotifyAll();
  }

  bool Closed() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_;
  }
  // Closed and empty: every reader now sees end-of-stream.
  bool Drained() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_ && items_.empty();
  }
  std::size_t Size() const EXCLUDES(mu_) {
    MutexLock l(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  // The producer's side as a Waitable: ready when a Put() would not wait,
  // because there is room or the queue is closed. For a task on a kit::Loop
  // that found the queue full.
  Waitable& Room() { return room_; }

  bool AttachAndCheck(Notifier* n) override EXCLUDES(mu_) {
    waiters_.Add(n);
    return IsReady();
  }
  void Detach(Notifier* n) override { waiters_.Remove(n); }
  bool IsReady() override EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_ || !items_.empty();
  }

 private:
  // The condition variables and the attached Notifiers are poked by the
  // callers once the lock is released, so that a woken task does not run
  // only to block on mu_.
  void PushLocked(T item) REQUIRES(mu_) { items_.push_back(std::move(item)); }
  void notifyNotEmpty() EXCLUDES(mu_) {
    not_empty_.NotifyOne();
    waiters_.NotifyAll();
  }
  void notifyNotFull() EXCLUDES(mu_) {
    not_full_.NotifyOne();
    room_.waiters.NotifyAll();
  }
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  NotifierList waiters_;  // poked after mu_ is let go

  class room final : public Waitable {
   public:
    explicit room(Queue& q) : q_(q) {}
    bool AttachAndCheck(Notifier* n) override {
      waiters.Add(n);
      return IsReady();
    }
    void Detach(Notifier* n) override { waiters.Remove(n); }
    bool IsReady() override {
      MutexLock l(q_.mu_);
      return q_.closed_ || q_.items_.size() < q_.capacity_;
    }
    NotifierList waiters;  // poked after mu_ is let go

   private:
    Queue& q_;
  };
  room room_{*this};
};

}  // namespace qv::kit

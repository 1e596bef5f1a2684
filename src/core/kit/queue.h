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
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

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
  bool Put(T item) {
    std::unique_lock<std::mutex> l(mu_);
    not_full_.wait(l, [this] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    PushLocked(std::move(item));
    return true;
  }

  PutResult TryPut(T item) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return PutResult::kClosed;
    if (items_.size() >= capacity_) return PutResult::kFull;
    PushLocked(std::move(item));
    return PutResult::kOk;
  }

  // Waits for an item. nullopt means end-of-stream: closed and empty.
  std::optional<T> Take() {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait(l, [this] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Like Take() but gives up at the deadline (nullopt, queue not closed).
  template <class Clock, class Dur>
  std::optional<T> TakeUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock<std::mutex> l(mu_);
    not_empty_.wait_until(l, deadline, [this] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Never waits: nullopt when empty (use Drained() to tell end-of-stream).
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> l(mu_);
    return PopLocked();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
      waiters_.NotifyAll();
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Closed and empty: every reader now sees end-of-stream.
  bool Drained() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ && items_.empty();
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  bool AttachAndCheck(Notifier* n) override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Add(n);
    return closed_ || !items_.empty();
  }
  void Detach(Notifier* n) override {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.Remove(n);
  }
  bool IsReady() override {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ || !items_.empty();
  }

 private:
  void PushLocked(T item) {
    items_.push_back(std::move(item));
    waiters_.NotifyAll();
    not_empty_.notify_one();
  }
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;   // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  NotifierList waiters_;  // guarded by mu_
};

}  // namespace qv::kit

// An annotated mutex and its scoped lock. Use these for state shared between
// tasks so that the lock that guards a field is written next to the field:
//
//   kit::Mutex mu_;
//   std::map<std::string, int> counts_ GUARDED_BY(mu_);
#pragma once

#include <mutex>

#include "core/kit/thread_annotations.h"

namespace qv::kit {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // For condition variables only.
  std::mutex& native() { return mu_; }

 private:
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

}  // namespace qv::kit

// Observation points for the in-process profiler (src/prof). The kit calls
// them when a task starts and ends, when a task has waited on a condition
// (every queue, signal and WaitAny wait, through CondVar or a futex) and when a
// Lock() found its mutex held. A profiler that is not recording leaves the
// pointers null, so each point costs one relaxed load and an untaken branch.
//
// The hooks run on the task concerned, with the kit's own lock held where
// there is one (a CondVar wait returns holding its mutex): they must not
// wait on the kit themselves beyond taking a lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qv::kit::hooks {

struct TaskHooks {
  // On the creating thread inside Task::Start; the result goes to started().
  void* (*creating)();
  // On the new thread, before the task's function runs.
  void (*started)(const std::string& name, void* token);
  // On the task's thread, after its function returned.
  void (*ended)();
};

// Set once, before any task starts; never reset.
inline std::atomic<const TaskHooks*> task_hooks{nullptr};

// Called with the nanoseconds a CondVar wait took; non-null only while
// blocking is being sampled.
using WaitedHook = void (*)(int64_t waited_ns);
inline std::atomic<WaitedHook> waited{nullptr};

// Called with the nanoseconds a Lock() waited for a held mutex; non-null
// only while contention is being sampled.
using ContendedHook = void (*)(int64_t waited_ns);
inline std::atomic<ContendedHook> contended{nullptr};

// Monotonic nanoseconds for the hooks' timings.
int64_t MonotonicNanos();

}  // namespace qv::kit::hooks

// Capturing stacks: in a signal handler by walking frame pointers (no
// allocation, no lock, reads only inside the interrupted thread's stack),
// and in ordinary code through the system unwinder. Both give program
// counters innermost first, each inside the instruction it names: the
// interrupted instruction, then return addresses minus one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::prof {

inline constexpr int kMaxFrames = 64;

// Records the calling thread's stack bounds, so that a signal handler on
// this thread can walk its frames. Called for every task as it starts.
void RegisterThisThread();

// Takes a snapshot of the process's writable anonymous mappings (thread
// stacks among them) for threads that never registered. Not async-signal
// safe; call while no handler walks.
void SnapshotStackRanges();

// Takes the snapshot again only when it may have gone stale: never taken,
// the process's number of threads changed since, or a walk met a stack
// outside it. Reading the mappings costs far more than the rest of a
// short profile, and they change only as threads come and go.
void RefreshStackRanges();

// In a signal handler: the interrupted thread's stack from its context
// (a ucontext_t*). Returns the number of frames written (at least the
// interrupted instruction).
int WalkInterrupted(const void* ucontext, uintptr_t* out, int max);

// In ordinary code, quickly: the caller's stack by its frame pointers,
// within this thread's stack (registered on first use). Returns 0 when the
// bounds are unknown. The first frame is the caller's.
int WalkHere(uintptr_t* out, int max);

// In ordinary code: the caller's stack, `skip` frames above this function
// left out. Not async-signal safe.
int CaptureStack(uintptr_t* out, int max, int skip = 0);

// Set while the current thread runs profiler code, so that allocations and
// waits made by the profiler itself are not recorded.
struct ReentryGuard {
  ReentryGuard();
  ~ReentryGuard();
  ReentryGuard(const ReentryGuard&) = delete;
  ReentryGuard& operator=(const ReentryGuard&) = delete;
  // False when the thread was already inside the profiler.
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace qv::prof

#include "prof/stack.h"

#include <execinfo.h>
#include <pthread.h>
#include <sys/stat.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qv::prof {
namespace {

thread_local uintptr_t t_stack_lo = 0;
thread_local uintptr_t t_stack_hi = 0;
thread_local bool t_in_profiler = false;

// Writable anonymous regions; a thread's stack is one of them.
constexpr int kMaxRanges = 1024;
struct range {
  uintptr_t lo, hi;
};
range g_ranges[kMaxRanges];
std::atomic<int> g_range_count{0};
// Walks that found no bounds for their stack since the last snapshot.
std::atomic<uint64_t> g_unbounded{0};
// The number of threads when the snapshot was taken; -1 before the first.
// Only the profile's starting task touches it.
long g_snapshot_threads = -1;

// The process's number of threads: the kernel counts them into the link
// count of /proc/self/task, which takes one call to read.
long threadCount() {
  struct stat st {};
  if (stat("/proc/self/task", &st) != 0) return -1;
  return static_cast<long>(st.st_nlink);
}

// The bounds of the stack that holds sp: the registered ones, else the
// snapshot region around sp.
bool boundsOf(uintptr_t sp, uintptr_t* lo, uintptr_t* hi) {
  if (t_stack_hi != 0 && sp >= t_stack_lo && sp < t_stack_hi) {
    *lo = t_stack_lo;
    *hi = t_stack_hi;
    return true;
  }
  int n = g_range_count.load(std::memory_order_acquire);
  int a = 0, b = n;
  while (a < b) {
    int m = (a + b) / 2;
    if (g_ranges[m].hi <= sp) {
      a = m + 1;
    } else {
      b = m;
    }
  }
  if (a < n && sp >= g_ranges[a].lo) {
    *lo = g_ranges[a].lo;
    *hi = g_ranges[a].hi;
    return true;
  }
  g_unbounded.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Each frame holds the caller's frame pointer and the return address just
// above it. Frames only move towards the stack's top: anything else means
// a frame without a frame pointer, and the walk stops there.
__attribute__((no_sanitize("address", "thread"))) int walkFrames(uintptr_t fp, uintptr_t prev,
                                                                 uintptr_t lo, uintptr_t hi,
                                                                 uintptr_t* out, int n, int max) {
  while (n < max && fp >= prev && fp >= lo && fp + 2 * sizeof(uintptr_t) <= hi &&
         fp % sizeof(uintptr_t) == 0) {
    const auto* frame = reinterpret_cast<const uintptr_t*>(fp);
    uintptr_t ret = frame[1];
    if (ret < 4096) break;
    out[n++] = ret - 1;
    prev = fp + 2 * sizeof(uintptr_t);
    fp = frame[0];
  }
  return n;
}

}  // namespace

ReentryGuard::ReentryGuard() : entered_(!t_in_profiler) { t_in_profiler = true; }
ReentryGuard::~ReentryGuard() {
  if (entered_) t_in_profiler = false;
}

void RegisterThisThread() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    t_stack_lo = reinterpret_cast<uintptr_t>(addr);
    t_stack_hi = t_stack_lo + size;
  }
  pthread_attr_destroy(&attr);
}

void SnapshotStackRanges() {
  g_snapshot_threads = threadCount();
  g_unbounded.store(0, std::memory_order_relaxed);
  FILE* f = std::fopen("/proc/self/maps", "re");
  if (!f) return;
  int n = 0;
  char line[512];
  while (n < kMaxRanges && std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    g_ranges[n++] = {lo, hi};
  }
  std::fclose(f);
  std::sort(g_ranges, g_ranges + n, [](const range& a, const range& b) { return a.lo < b.lo; });
  g_range_count.store(n, std::memory_order_release);
}

void RefreshStackRanges() {
  if (g_snapshot_threads >= 0 && g_unbounded.load(std::memory_order_relaxed) == 0 &&
      threadCount() == g_snapshot_threads) {
    return;
  }
  SnapshotStackRanges();
}

__attribute__((no_sanitize("address", "thread"))) int WalkInterrupted(const void* ucontext,
                                                                      uintptr_t* out, int max) {
  if (max <= 0) return 0;
  const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
  uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  uintptr_t fp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  uintptr_t pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  uintptr_t fp = static_cast<uintptr_t>(uc->uc_mcontext.regs[29]);
  uintptr_t sp = static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  return 0;
#endif
  int n = 0;
  out[n++] = pc;
  if (n >= max) return n;
  uintptr_t lo = 0, hi = 0;
  if (!boundsOf(sp, &lo, &hi)) return n;
  uintptr_t prev = sp;
  return walkFrames(fp, prev, lo, hi, out, n, max);
}

__attribute__((noinline)) int WalkHere(uintptr_t* out, int max) {
  if (t_stack_hi == 0) RegisterThisThread();
  uintptr_t lo = t_stack_lo, hi = t_stack_hi;
  auto fp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (hi == 0 || fp < lo || fp >= hi) return 0;
  int n = 0;
  uintptr_t prev = fp;
  return walkFrames(fp, prev, lo, hi, out, n, max);
}

int CaptureStack(uintptr_t* out, int max, int skip) {
  void* frames[kMaxFrames + 8];
  int n = backtrace(frames, std::min(max + skip + 1, kMaxFrames + 8));
  int k = 0;
  for (int i = 1 + skip; i < n && k < max; ++i) {
    out[k++] = reinterpret_cast<uintptr_t>(frames[i]) - 1;
  }
  return k;
}

}  // namespace qv::prof

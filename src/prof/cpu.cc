#include "prof/cpu.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "core/kit/sys.h"
#include "prof/builder.h"
#include "prof/stack.h"

namespace qv::prof {
namespace {

// Distinct stacks kept per profile; a repeated stack only counts up. At
// 100 Hz on the agent's single processor this holds every stack of a long
// interval; overflow is counted, never written past.
constexpr int kSlots = 2048;
constexpr int kProbes = 32;

enum slotState : uint32_t { kEmpty = 0, kFilling = 1, kReady = 2 };

struct slot {
  std::atomic<uint32_t> state{kEmpty};
  std::atomic<uint64_t> count{0};
  uint64_t hash = 0;
  int depth = 0;
  uintptr_t pcs[kMaxFrames] = {};
};

// Static storage: the handler may run until the moment the timer is off,
// so nothing it touches is ever freed. Untouched pages cost no memory: every
// member of a slot has a zero initialiser, so the table is zero-initialised
// storage rather than something filled in (and so touched) at start-up.
slot g_slots[kSlots];
std::atomic<bool> g_active{false};
std::atomic<int> g_in_handler{0};
// The slots filled in this profile, in the order they were claimed: the
// table is large and a short profile uses a few slots, so starting and
// stopping visit these instead of the whole table.
int g_used[kSlots];
std::atomic<int> g_used_count{0};
bool g_running = false;  // only the starting/stopping task touches it
int64_t g_started_wall = 0;
int64_t g_started_mono = 0;

uint64_t hashOf(const uintptr_t* pcs, int n) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) {
    h ^= pcs[i];
    h *= 1099511628211ull;
  }
  return h;
}

void record(const uintptr_t* pcs, int n) {
  uint64_t h = hashOf(pcs, n);
  for (int p = 0; p < kProbes; ++p) {
    slot& s = g_slots[(h + p) % kSlots];
    uint32_t st = s.state.load(std::memory_order_acquire);
    if (st == kReady) {
      if (s.hash != h || s.depth != n) continue;
      bool same = true;
      for (int i = 0; i < n && same; ++i) same = s.pcs[i] == pcs[i];
      if (!same) continue;
      s.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (st == kFilling) continue;
    uint32_t empty = kEmpty;
    if (!s.state.compare_exchange_strong(empty, kFilling, std::memory_order_acquire)) continue;
    s.hash = h;
    s.depth = n;
    for (int i = 0; i < n; ++i) s.pcs[i] = pcs[i];
    s.count.store(1, std::memory_order_relaxed);
    s.state.store(kReady, std::memory_order_release);
    // At most one claim per slot, so the list never outgrows the table.
    g_used[g_used_count.fetch_add(1, std::memory_order_relaxed)] = static_cast<int>(&s - g_slots);
    return;
  }
  // Every probe met another stack: the table is full and the sample is
  // dropped.
}

void onSigprof(int, siginfo_t*, void* uc) {
  int saved_errno = errno;
  g_in_handler.fetch_add(1, std::memory_order_acq_rel);
  if (g_active.load(std::memory_order_acquire)) {
    uintptr_t pcs[kMaxFrames];
    int n = WalkInterrupted(uc, pcs, kMaxFrames);
    if (n > 0) record(pcs, n);
  }
  g_in_handler.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved_errno;
}

int64_t nowNanos(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Status StartCpuProfile() {
  if (g_running) return kit::Error("CPU profiling already running");
  struct sigaction old {};
  if (sigaction(SIGPROF, nullptr, &old) != 0) return kit::ErrnoError("sigaction", errno);
  bool ours = (old.sa_flags & SA_SIGINFO) && old.sa_sigaction == onSigprof;
  if (!ours && old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    return kit::Error("something else is profiling the processor (SIGPROF is handled)");
  }
  itimerval cur{};
  if (getitimer(ITIMER_PROF, &cur) == 0 &&
      (cur.it_value.tv_sec != 0 || cur.it_value.tv_usec != 0)) {
    return kit::Error("something else is profiling the processor (the profiling timer runs)");
  }
  for (int i = 0, n = g_used_count.load(std::memory_order_relaxed); i < n; ++i) {
    slot& s = g_slots[g_used[i]];
    s.state.store(kEmpty, std::memory_order_relaxed);
    s.count.store(0, std::memory_order_relaxed);
  }
  g_used_count.store(0, std::memory_order_relaxed);
  RefreshStackRanges();
  if (!ours) {
    // The handler stays installed once set: a signal still pending after
    // the timer stops must not meet the default action, which ends the
    // process.
    struct sigaction sa {};
    sa.sa_sigaction = onSigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGPROF, &sa, nullptr) != 0) return kit::ErrnoError("sigaction", errno);
  }
  g_started_wall = nowNanos(CLOCK_REALTIME);
  g_started_mono = nowNanos(CLOCK_MONOTONIC);
  g_active.store(true, std::memory_order_release);
  itimerval tv{};
  tv.it_interval.tv_usec = 1'000'000 / kCpuHz;
  tv.it_value = tv.it_interval;
  if (setitimer(ITIMER_PROF, &tv, nullptr) != 0) {
    g_active.store(false, std::memory_order_release);
    return kit::ErrnoError("setitimer", errno);
  }
  g_running = true;
  return Status::Ok();
}

Result<std::string> StopCpuProfile() {
  if (!g_running) return kit::Error("CPU profiling not running");
  itimerval off{};
  (void)setitimer(ITIMER_PROF, &off, nullptr);
  g_active.store(false, std::memory_order_release);
  // A handler that saw the profile active finishes its record first.
  while (g_in_handler.load(std::memory_order_acquire) != 0) std::this_thread::yield();
  g_running = false;

  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                   kCpuPeriodNanos);
  b.SetTime(g_started_wall, nowNanos(CLOCK_MONOTONIC) - g_started_mono);
  for (int i = 0, used = g_used_count.load(std::memory_order_acquire); i < used; ++i) {
    slot& s = g_slots[g_used[i]];
    if (s.state.load(std::memory_order_acquire) != kReady) continue;
    int64_t n = static_cast<int64_t>(s.count.load(std::memory_order_relaxed));
    int64_t values[2] = {n, n * kCpuPeriodNanos};
    b.AddSample({s.pcs, static_cast<size_t>(s.depth)}, values);
  }
  return b.Gzip();
}

}  // namespace qv::prof

#include "prof/tasks.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/kit/hooks.h"
#include "core/kit/mutex.h"
#include "prof/builder.h"
#include "prof/stack.h"

namespace qv::prof {
namespace {

// One running task. The signal handler fills `pcs` when asked.
struct taskEntry {
  std::string name;
  pid_t tid = 0;
  std::atomic<bool> asked{false};
  std::atomic<int> depth{-1};
  uintptr_t pcs[kMaxFrames];
};

// Where tasks were started: one count per task name and creation stack, so
// that a task started again and again from one place (a resolver for each
// new connection) adds to a count instead of to a list.
using creationSite = std::pair<std::string, std::vector<uintptr_t>>;

struct registry {
  kit::Mutex mu;
  std::list<taskEntry> live GUARDED_BY(mu);
  // Serialises stack captures, which share the signal.
  kit::Mutex capture_mu;
  kit::Mutex sites_mu;
  std::map<creationSite, int64_t> sites GUARDED_BY(sites_mu);
  // Tasks started from a site that found the table full.
  int64_t past_cap GUARDED_BY(sites_mu) = 0;
};
registry& reg() {
  static registry* r = new registry;  // tasks outlive main
  return *r;
}

// Off until a profiling task asks for creation sites: until then a task
// start captures no stack and leaves nothing behind once the task ends.
std::atomic<bool> g_record_creation{false};

thread_local taskEntry* t_entry = nullptr;

int stackSignal() { return SIGRTMIN + 4; }

// A task asked for its stack runs this on its own thread. Tasks are
// stopped in waits inside the C library, which keeps no frame pointers, so
// this walks with the system unwinder (warmed up by the asking task before
// it sends the signal) and then drops the handler's own frames: everything
// before the interrupted instruction.
void onStackSignal(int, siginfo_t*, void* uc) {
  int saved_errno = errno;
  taskEntry* e = t_entry;
  if (e && e->asked.load(std::memory_order_acquire)) {
    uintptr_t interrupted[1];
    int n = 0;
    if (WalkInterrupted(uc, interrupted, 1) == 1) {
      void* frames[kMaxFrames + 16];
      int got = backtrace(frames, kMaxFrames + 16);
      int from = got;
      for (int i = 0; i < got; ++i) {
        if (reinterpret_cast<uintptr_t>(frames[i]) == interrupted[0]) {
          from = i;
          break;
        }
      }
      if (from == got) {
        e->pcs[n++] = interrupted[0];
      } else {
        for (int i = from; i < got && n < kMaxFrames; ++i) {
          uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
          e->pcs[n++] = i == from ? pc : pc - 1;
        }
      }
    }
    e->asked.store(false, std::memory_order_relaxed);
    e->depth.store(n, std::memory_order_release);
  }
  errno = saved_errno;
}

// Recorded waits by stack.
struct contentionTable {
  kit::Mutex mu;
  std::map<std::vector<uintptr_t>, std::pair<int64_t, int64_t>> sites GUARDED_BY(mu);
};
contentionTable& blockTable() {
  static contentionTable* t = new contentionTable;
  return *t;
}
contentionTable& mutexTable() {
  static contentionTable* t = new contentionTable;
  return *t;
}

std::atomic<int64_t> g_block_rate{0};
std::atomic<int64_t> g_mutex_fraction{0};
thread_local uint64_t t_rng = 0;

double uniform() {
  if (t_rng == 0) t_rng = reinterpret_cast<uintptr_t>(&t_rng) | 1;
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  return static_cast<double>(t_rng >> 11) / 9007199254740992.0;
}

Result<std::string> writeContention(contentionTable& t, int64_t scale) {
  ReentryGuard guard;
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"},
                   scale);
  std::vector<std::pair<std::vector<uintptr_t>, std::pair<int64_t, int64_t>>> copy;
  {
    kit::MutexLock l(t.mu);
    copy.assign(t.sites.begin(), t.sites.end());
  }
  for (auto& [stack, v] : copy) {
    int64_t values[2] = {v.first * scale, v.second * scale};
    b.AddSample(stack, values);
  }
  return b.Gzip();
}

}  // namespace

// The hooks. Outside the anonymous namespace so that their names reach the
// symbol table and the profile builder can leave them out of the stacks.
void* taskCreating() {
  if (!g_record_creation.load(std::memory_order_acquire)) return nullptr;
  ReentryGuard guard;
  uintptr_t pcs[kMaxFrames];
  int n = CaptureStack(pcs, kMaxFrames);
  return new std::vector<uintptr_t>(pcs, pcs + n);
}

void taskStarted(const std::string& name, void* token) {
  ReentryGuard guard;
  RegisterThisThread();
  registry& r = reg();
  if (std::unique_ptr<std::vector<uintptr_t>> created(static_cast<std::vector<uintptr_t>*>(token));
      created) {
    creationSite site(name, std::move(*created));
    kit::MutexLock l(r.sites_mu);
    if (auto it = r.sites.find(site); it != r.sites.end()) {
      ++it->second;
    } else if (r.sites.size() < kMaxCreationSites) {
      r.sites.emplace(std::move(site), 1);
    } else {
      ++r.past_cap;
    }
  }
  kit::MutexLock l(r.mu);
  taskEntry& e = r.live.emplace_back();
  e.name = name;
  e.tid = static_cast<pid_t>(syscall(SYS_gettid));
  t_entry = &e;
}

void taskEnded() {
  ReentryGuard guard;
  registry& r = reg();
  kit::MutexLock l(r.mu);
  taskEntry* mine = t_entry;
  t_entry = nullptr;
  r.live.remove_if([mine](const taskEntry& e) { return &e == mine; });
}

// Adds one wait of ns to the stack of its caller (its own frame skipped).
__attribute__((noinline)) void recordSite(contentionTable& t, int64_t ns) {
  uintptr_t pcs[kMaxFrames];
  int n = CaptureStack(pcs, kMaxFrames, 1);
  kit::MutexLock l(t.mu);
  auto& v = t.sites[std::vector<uintptr_t>(pcs, pcs + n)];
  v.first++;
  v.second += ns;
}

void waitRecorded(int64_t ns) {
  ReentryGuard guard;
  if (!guard.entered()) return;
  int64_t rate = g_block_rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  if (ns < rate && uniform() * static_cast<double>(rate) >= static_cast<double>(ns)) return;
  recordSite(blockTable(), ns);
}

void contentionRecorded(int64_t ns) {
  ReentryGuard guard;
  if (!guard.entered()) return;
  int64_t fraction = g_mutex_fraction.load(std::memory_order_relaxed);
  if (fraction <= 0) return;
  if (fraction > 1 && uniform() * static_cast<double>(fraction) >= 1.0) return;
  recordSite(mutexTable(), ns);
}

namespace {

const kit::hooks::TaskHooks kTaskHooks{taskCreating, taskStarted, taskEnded};

// Installed before main, so that no task escapes the registry.
[[maybe_unused]] const bool g_installed = [] {
  kit::hooks::task_hooks.store(&kTaskHooks, std::memory_order_release);
  return true;
}();

}  // namespace

Result<std::string> WriteStacksProfile() {
  ReentryGuard guard;
  registry& r = reg();
  kit::MutexLock capture(r.capture_mu);
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onStackSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(stackSignal(), &sa, nullptr);
  });

  {
    // The first unwind loads the unwinder; never let that happen inside
    // a handler.
    void* warm[4];
    (void)backtrace(warm, 4);
  }
  std::vector<std::pair<std::string, std::vector<uintptr_t>>> stacks;
  {
    kit::MutexLock l(r.mu);
    // Entries cannot go away while the lock is held: a task that ends
    // removes its own entry under it.
    std::vector<taskEntry*> asked;
    for (taskEntry& e : r.live) {
      if (&e == t_entry) continue;
      e.depth.store(-1, std::memory_order_relaxed);
      e.asked.store(true, std::memory_order_release);
      if (syscall(SYS_tgkill, getpid(), e.tid, stackSignal()) == 0) asked.push_back(&e);
    }
    // Every task answers at once unless the signal is blocked on it; a
    // task that stays silent is listed without a stack.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    for (taskEntry* e : asked) {
      while (e->depth.load(std::memory_order_acquire) < 0 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    for (taskEntry& e : r.live) {
      std::vector<uintptr_t> pcs;
      if (&e == t_entry) {
        uintptr_t here[kMaxFrames];
        int n = CaptureStack(here, kMaxFrames);
        pcs.assign(here, here + n);
      } else {
        e.asked.store(false, std::memory_order_relaxed);
        int n = e.depth.load(std::memory_order_acquire);
        if (n > 0) pcs.assign(e.pcs, e.pcs + n);
      }
      stacks.emplace_back(e.name, std::move(pcs));
    }
  }
  ProfileBuilder b({{"goroutine", "count"}}, {"goroutine", "count"}, 1);
  for (auto& [name, pcs] : stacks) {
    int64_t one = 1;
    b.AddSample(pcs, {&one, 1}, {{"task", name}});
  }
  return b.Gzip();
}

bool SetThreadCreateRecording(bool on) {
  return g_record_creation.exchange(on, std::memory_order_acq_rel);
}

Result<std::string> WriteThreadCreateProfile() {
  ReentryGuard guard;
  std::vector<std::pair<creationSite, int64_t>> sites;
  int64_t past_cap = 0;
  {
    registry& r = reg();
    kit::MutexLock l(r.sites_mu);
    sites.assign(r.sites.begin(), r.sites.end());
    past_cap = r.past_cap;
  }
  ProfileBuilder b({{"threadcreate", "count"}}, {"threadcreate", "count"}, 1);
  for (auto& [site, count] : sites) {
    b.AddSample(site.second, {&count, 1}, {{"task", site.first}});
  }
  if (past_cap > 0) b.AddSample({}, {&past_cap, 1}, {{"task", std::string(kPastCapTask)}});
  return b.Gzip();
}

int64_t SetBlockRate(int64_t nanos) {
  if (nanos < 0) nanos = 0;
  int64_t old = g_block_rate.exchange(nanos);
  kit::hooks::waited.store(nanos > 0 ? &waitRecorded : nullptr, std::memory_order_relaxed);
  return old;
}

int64_t SetMutexFraction(int64_t fraction) {
  if (fraction < 0) fraction = 0;
  int64_t old = g_mutex_fraction.exchange(fraction);
  kit::hooks::contended.store(fraction > 0 ? &contentionRecorded : nullptr,
                              std::memory_order_relaxed);
  return old;
}

Result<std::string> WriteBlockProfile() { return writeContention(blockTable(), 1); }

Result<std::string> WriteMutexProfile() {
  int64_t f = g_mutex_fraction.load();
  return writeContention(mutexTable(), f > 0 ? f : 1);
}

}  // namespace qv::prof

#include "prof/heap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/kit/mutex.h"
#include "prof/builder.h"
#include "prof/stack.h"

namespace qv::prof {
namespace {

std::atomic<int64_t> g_rate{0};

// Sampled blocks still allocated: address -> site, in an open-addressing
// table that operator delete probes without a lock. Consulted only while
// some sampled block is live.
constexpr size_t kLiveSlots = size_t{1} << 13;
constexpr int kLiveProbes = 64;
constexpr uintptr_t kTombstone = 1;
struct liveSlot {
  std::atomic<uintptr_t> addr{0};
  std::atomic<uint32_t> site{0};
  std::atomic<uint64_t> size{0};
};
liveSlot g_live[kLiveSlots];
// How many live sampled blocks hash to each bucket: a small table that
// stays in cache, so that freeing an unsampled block (nearly every free)
// costs one load instead of a probe of the large one.
constexpr size_t kFilterSlots = size_t{1} << 14;
std::atomic<uint16_t> g_filter[kFilterSlots];
size_t filterSlot(uintptr_t p) { return ((p >> 4) * 0x9E3779B97F4A7C15ull) >> 50; }
std::atomic<int64_t> g_live_count{0};

struct siteCounts {
  int64_t allocs = 0, alloc_bytes = 0, frees = 0, free_bytes = 0;
};

// Allocation sites, found by the hash of their stack. Made on first use
// and never destroyed: allocations go on after static destruction starts.
struct sites {
  kit::Mutex mu;
  std::unordered_map<uint64_t, uint32_t> by_hash GUARDED_BY(mu);
  std::vector<std::pair<std::vector<uintptr_t>, siteCounts>> counts GUARDED_BY(mu);
};
sites& siteTable() {
  static sites* s = new sites;
  return *s;
}

thread_local int64_t t_until_sample = 0;
thread_local uint64_t t_rng = 0;

// Exponentially distributed gaps make the sampled bytes an unbiased
// estimate whatever the allocation pattern.
int64_t nextGap(int64_t rate) {
  if (t_rng == 0) t_rng = reinterpret_cast<uintptr_t>(&t_rng) | 1;
  t_rng ^= t_rng << 13;
  t_rng ^= t_rng >> 7;
  t_rng ^= t_rng << 17;
  double u = static_cast<double>((t_rng >> 11) + 1) / 9007199254740993.0;
  return static_cast<int64_t>(-std::log(u) * static_cast<double>(rate)) + 1;
}

bool sameStack(const std::vector<uintptr_t>& a, const uintptr_t* pcs, int n) {
  return a.size() == static_cast<size_t>(n) && std::equal(a.begin(), a.end(), pcs);
}

size_t hashAddr(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 51; }

void remember(void* p, uint32_t site, size_t size) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  size_t h = hashAddr(a);
  for (int i = 0; i < kLiveProbes; ++i) {
    liveSlot& s = g_live[(h + i) % kLiveSlots];
    uintptr_t cur = s.addr.load(std::memory_order_relaxed);
    if (cur != 0 && cur != kTombstone) continue;
    s.site.store(site, std::memory_order_relaxed);
    s.size.store(size, std::memory_order_relaxed);
    if (s.addr.compare_exchange_strong(cur, a, std::memory_order_release)) {
      g_filter[filterSlot(a)].fetch_add(1, std::memory_order_release);
      g_live_count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Table crowded: the block counts as allocated but is never seen freed.
}

}  // namespace

// Outside the anonymous namespace so that their names reach the symbol
// table and the profile builder can leave them out of the stacks.
// Called for every sampled allocation.
__attribute__((noinline)) void heapSample(void* p, size_t size) {
  ReentryGuard guard;
  if (!guard.entered()) return;
  int64_t rate = g_rate.load(std::memory_order_relaxed);
  if (rate == 0) return;
  t_until_sample = nextGap(rate);
  uintptr_t pcs[kMaxFrames];
  // Frame pointers first: the system unwinder costs microseconds.
  int n = WalkHere(pcs, kMaxFrames);
  if (n == 0) n = CaptureStack(pcs, kMaxFrames);
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) h = (h ^ pcs[i]) * 1099511628211ull;
  sites& t = siteTable();
  uint32_t id;
  {
    kit::MutexLock l(t.mu);
    auto it = t.by_hash.find(h);
    if (it != t.by_hash.end() && sameStack(t.counts[it->second].first, pcs, n)) {
      id = it->second;
    } else {
      // A new site, or (rarely) another site with the same hash.
      id = static_cast<uint32_t>(t.counts.size());
      for (uint32_t k = 0; k < t.counts.size(); ++k) {
        if (it != t.by_hash.end() && sameStack(t.counts[k].first, pcs, n)) id = k;
      }
      if (id == t.counts.size()) {
        t.counts.push_back({std::vector<uintptr_t>(pcs, pcs + n), {}});
        t.by_hash.try_emplace(h, id);
      }
    }
    t.counts[id].second.allocs++;
    t.counts[id].second.alloc_bytes += static_cast<int64_t>(size);
  }
  remember(p, id, size);
}

__attribute__((noinline)) void heapNoteFree(void* p) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (g_filter[filterSlot(a)].load(std::memory_order_acquire) == 0) return;
  size_t h = hashAddr(a);
  for (int i = 0; i < kLiveProbes; ++i) {
    liveSlot& s = g_live[(h + i) % kLiveSlots];
    uintptr_t cur = s.addr.load(std::memory_order_acquire);
    if (cur == 0) return;
    if (cur != a) continue;
    uint32_t site = s.site.load(std::memory_order_relaxed);
    uint64_t size = s.size.load(std::memory_order_relaxed);
    // An empty slot after this one ends every probe that reaches here, so
    // this one can be empty too; otherwise it stays a tombstone to keep
    // the probes going.
    uintptr_t next = g_live[(h + i + 1) % kLiveSlots].addr.load(std::memory_order_relaxed);
    if (!s.addr.compare_exchange_strong(cur, next == 0 ? 0 : kTombstone,
                                        std::memory_order_acq_rel)) {
      return;
    }
    g_filter[filterSlot(a)].fetch_sub(1, std::memory_order_relaxed);
    g_live_count.fetch_sub(1, std::memory_order_relaxed);
    ReentryGuard guard;
    sites& t = siteTable();
    kit::MutexLock l(t.mu);
    t.counts[site].second.frees++;
    t.counts[site].second.free_bytes += static_cast<int64_t>(size);
    return;
  }
}

void* heapAllocate(size_t n, bool nothrow) {
  for (;;) {
    if (void* p = std::malloc(n ? n : 1)) {
      if (g_rate.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        // Counted down here so that only the sampled allocation pays for
        // the call.
        t_until_sample -= static_cast<int64_t>(n);
        if (t_until_sample <= 0) heapSample(p, n);
      }
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) {
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
    h();
  }
}

void heapRelease(void* p) {
  // The filter is read here rather than in the call: nearly every block
  // freed while samples are live was never sampled, and this keeps its
  // cost to one load.
  if (g_live_count.load(std::memory_order_relaxed) != 0 &&
      g_filter[filterSlot(reinterpret_cast<uintptr_t>(p))].load(std::memory_order_acquire) != 0)
      [[unlikely]] {
    heapNoteFree(p);
  }
  std::free(p);
}

int64_t SetHeapRate(int64_t bytes) { return g_rate.exchange(bytes < 0 ? 0 : bytes); }

Result<std::string> WriteHeapProfile() {
  ReentryGuard guard;
  int64_t rate = g_rate.load();
  if (rate <= 0) rate = kHeapRate;
  ProfileBuilder b({{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}},
                   {"space", "bytes"}, rate);
  std::vector<std::pair<std::vector<uintptr_t>, siteCounts>> copy;
  {
    sites& t = siteTable();
    kit::MutexLock l(t.mu);
    copy = t.counts;
  }
  for (auto& [stack, c] : copy) {
    if (c.allocs == 0) continue;
    // A block of size s is sampled with probability 1 - exp(-s/rate):
    // scale by its inverse, taken at the site's average size.
    double avg = static_cast<double>(c.alloc_bytes) / static_cast<double>(c.allocs);
    double scale = 1 / (1 - std::exp(-avg / static_cast<double>(rate)));
    auto scaled = [scale](int64_t v) {
      return static_cast<int64_t>(static_cast<double>(v) * scale);
    };
    int64_t values[4] = {scaled(c.allocs), scaled(c.alloc_bytes), scaled(c.allocs - c.frees),
                         scaled(c.alloc_bytes - c.free_bytes)};
    b.AddSample(stack, values);
  }
  return b.Gzip();
}

}  // namespace qv::prof

// The replaceable global allocation functions. The aligned forms keep the
// library's own versions.
void* operator new(size_t n) { return qv::prof::heapAllocate(n, false); }
void* operator new[](size_t n) { return qv::prof::heapAllocate(n, false); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return qv::prof::heapAllocate(n, true);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return qv::prof::heapAllocate(n, true);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { qv::prof::heapRelease(p); }
void operator delete[](void* p) noexcept { qv::prof::heapRelease(p); }
void operator delete(void* p, size_t) noexcept { qv::prof::heapRelease(p); }
void operator delete[](void* p, size_t) noexcept { qv::prof::heapRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { qv::prof::heapRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { qv::prof::heapRelease(p); }

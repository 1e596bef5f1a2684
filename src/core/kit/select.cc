#include "core/kit/select.h"

#include "core/kit/hooks.h"
#include "core/kit/sys.h"

namespace qv::kit {
namespace {

// The index of the first ready source, or kTimedOut.
int firstReady(std::span<Waitable* const> sources) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i]->IsReady()) return static_cast<int>(i);
  }
  return kTimedOut;
}

}  // namespace

int WaitAnyImpl::Wait(std::span<Waitable* const> sources,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  Notifier n;
  int ready = kTimedOut;
  int i = 0;
  for (Waitable* s : sources) {
    if (s->AttachAndCheck(&n) && ready == kTimedOut) ready = i;
    ++i;
  }

  while (ready == kTimedOut) {
    const uint32_t v = n.word_.load(std::memory_order_acquire);
    if ((v & Notifier::kPoked) == 0) {
      hooks::WaitedHook h = hooks::waited.load(std::memory_order_relaxed);
      const int64_t start = h ? hooks::MonotonicNanos() : 0;
      const bool in_time = FutexWait(n.word_, v, deadline);
      if (h) [[unlikely]]
        h(hooks::MonotonicNanos() - start);
      if (!in_time) break;  // the deadline passed first
      continue;
    }
    // Cleared before the sources are checked again: a change after this
    // point sets it anew, so the next wait cannot miss it.
    n.word_.fetch_and(~Notifier::kPoked, std::memory_order_acq_rel);
    ready = firstReady(sources);
  }

  // A source that became ready just as the deadline passed still counts.
  if (ready == kTimedOut) ready = firstReady(sources);
  for (Waitable* s : sources) s->Detach(&n);
  // Detached, n gains no new pins; a poker that pinned it earlier may still
  // be on its way, and n must outlive it.
  for (uint32_t v; (v = n.word_.load(std::memory_order_acquire)) >= Notifier::kPin;) {
    (void)FutexWait(n.word_, v, std::nullopt);
  }
  return ready;
}

bool Wakeup::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  uint32_t v = word_.load(std::memory_order_acquire);
  bool poked = (v & kPoked) != 0;
  while (!poked) {
    // Marked asleep first, so that a Poke() after this point wakes the
    // futex below or finds the word changed before it sleeps.
    if ((v & kSleeping) == 0 &&
        !word_.compare_exchange_weak(v, v | kSleeping, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      poked = (v & kPoked) != 0;
      continue;
    }
    v |= kSleeping;
    hooks::WaitedHook h = hooks::waited.load(std::memory_order_relaxed);
    const int64_t start = h ? hooks::MonotonicNanos() : 0;
    const bool in_time = FutexWait(word_, v, deadline);
    if (h) [[unlikely]]
      h(hooks::MonotonicNanos() - start);
    v = word_.load(std::memory_order_acquire);
    poked = (v & kPoked) != 0;
    if (!in_time) break;  // the deadline passed first, unless poked just then
  }
  // Awake: pokes from here on need no system call.
  if ((v & kSleeping) != 0) word_.fetch_and(~kSleeping, std::memory_order_acq_rel);
  return poked;
}

}  // namespace qv::kit

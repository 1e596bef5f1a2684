#include "core/kit/select.h"

#include <mutex>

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
    {
      std::unique_lock<std::mutex> l(n.mu_);
      if (deadline) {
        if (!n.cv_.wait_until(l, *deadline, [&n] { return n.notified_; })) break;
      } else {
        n.cv_.wait(l, [&n] { return n.notified_; });
      }
      // Cleared before the sources are checked again: a change after this
      // point sets it anew, so the next wait cannot miss it.
      n.notified_ = false;
    }
    ready = firstReady(sources);
  }

  // A source that became ready just as the deadline passed still counts.
  if (ready == kTimedOut) ready = firstReady(sources);
  for (Waitable* s : sources) s->Detach(&n);
  return ready;
}

}  // namespace qv::kit

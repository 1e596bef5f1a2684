#include "core/kit/select.h"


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
      MutexLock l(n.mu_);
      bool in_time = true;
      while (!n.notified_ && in_time) {
        if (deadline) {
          in_time = n.cv_.WaitUntil(n.mu_, *deadline);
        } else {
          n.cv_.Wait(n.mu_);
        }
      }
      if (!n.notified_) break;  // the deadline passed first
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

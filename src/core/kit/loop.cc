#include "core/kit/loop.h"

#include <algorithm>
#include <optional>

namespace qv::kit {

Loop::Loop(Clock& clock) : clock_(clock) {}

Loop::Id Loop::At(SteadyTime at, std::function<void()> fn, std::chrono::nanoseconds slack,
                  std::chrono::nanoseconds lateness) {
  const Id id = next_++;
  timers_.emplace(std::make_pair(at, id),
                  timer{DeadlineAfter(at, -slack),
                        DeadlineAfter(at, std::max(lateness, std::chrono::nanoseconds::zero())),
                        std::move(fn)});
  timerAt_.emplace(id, at);
  return id;
}

void Loop::Cancel(Id id) {
  auto it = timerAt_.find(id);
  if (it == timerAt_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerAt_.erase(it);
}

Loop::Id Loop::Watch(Waitable& source, std::function<void()> fn) {
  const Id id = next_++;
  watches_.emplace(id, watch{&source, std::make_shared<std::function<void()>>(std::move(fn))});
  return id;
}

void Loop::Unwatch(Id id) { watches_.erase(id); }

void Loop::Post(std::function<void()> fn) { (void)posted_.Put(std::move(fn)); }

void Loop::Quit() {
  Post([this] { quit_ = true; });
}

std::map<std::pair<Loop::SteadyTime, Loop::Id>, Loop::timer>::iterator Loop::runnable(
    SteadyTime now) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.earliest <= now) return it;
  }
  return timers_.end();
}

std::optional<Loop::SteadyTime> Loop::wakeAt() const {
  // The first timer that must run on time sets the wake-up; a timer that may
  // run late moves it earlier only when it cannot wait that long.
  std::optional<SteadyTime> strict;
  for (const auto& [key, t] : timers_) {
    if (t.latest == key.first) {
      strict = key.first;
      break;
    }
  }
  std::optional<SteadyTime> wake = strict;
  for (const auto& [key, t] : timers_) {
    if (wake && key.first >= *wake) break;
    if (t.latest == key.first) continue;
    if (!strict || t.latest < *strict) wake = key.first;
  }
  return wake;
}

void Loop::Run() {
  quit_ = false;
  std::vector<Waitable*> sources;
  std::vector<Id> ids;
  while (!quit_) {
    // Every timer that is due, earliest first; one that a callback sets for
    // now runs in this round as well.
    while (!quit_) {
      auto it = runnable(clock_.Steady());
      if (it == timers_.end()) break;
      std::function<void()> fn = std::move(it->second.fn);
      timerAt_.erase(it->first.second);
      timers_.erase(it);
      fn();
    }
    if (quit_) break;

    sources.clear();
    ids.clear();
    sources.push_back(&posted_);
    for (const auto& [id, w] : watches_) {
      sources.push_back(w.source);
      ids.push_back(id);
    }
    if (clock_.WaitAny(std::span<Waitable* const>(sources), wakeAt()) == kTimedOut) continue;

    while (!quit_) {
      std::optional<std::function<void()>> fn = posted_.TryTake();
      if (!fn) break;
      (*fn)();
    }
    // Every watched source that is ready now, in the order watched.
    for (Id id : ids) {
      if (quit_) break;
      auto it = watches_.find(id);
      if (it == watches_.end() || !it->second.source->IsReady()) continue;
      std::shared_ptr<std::function<void()>> fn = it->second.fn;
      (*fn)();
    }
  }
}

}  // namespace qv::kit

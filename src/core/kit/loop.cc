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
  watches_.push_back(std::make_unique<watch>(id, &source, std::move(fn), wake_));
  if (running_) attach(*watches_.back());
  return id;
}

void Loop::Unwatch(Id id) {
  auto it = std::lower_bound(watches_.begin(), watches_.end(), id,
                             [](const std::unique_ptr<watch>& w, Id i) { return w->id < i; });
  if (it == watches_.end() || (*it)->id != id || (*it)->dead) return;
  if (!running_) {
    watches_.erase(it);
    return;
  }
  // A round may be going through watches_ by index: the entry stays until
  // the round is over, the callback's state goes now unless it is running.
  watch& w = **it;
  detach(w);
  w.dead = true;
  dead_ = true;
  if (&w != serving_) w.fn = nullptr;
}

void Loop::attach(watch& w) {
  if (w.source->AttachAndCheck(&w.poked)) w.poked.Poke();
}

void Loop::detach(watch& w) {
  w.source->Detach(&w.poked);
  w.poked.AwaitUnpinned();
  (void)w.poked.TakePoke();
}

void Loop::sweep() {
  std::erase_if(watches_, [](const std::unique_ptr<watch>& w) { return w->dead; });
  dead_ = false;
}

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
  running_ = true;
  if (posted_.AttachAndCheck(&postedPoked_)) postedPoked_.Poke();
  for (const auto& w : watches_) attach(*w);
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
    if (dead_) sweep();

    // A poke since the last look means a source may be ready: no sleep.
    if (!wake_.Take()) {
      if (!clock_.WaitWakeup(wake_, wakeAt())) continue;
      (void)wake_.Take();
    }
    serve();
  }
  posted_.Detach(&postedPoked_);
  postedPoked_.AwaitUnpinned();
  (void)postedPoked_.TakePoke();
  for (const auto& w : watches_) {
    if (!w->dead) detach(*w);
  }
  running_ = false;
  sweep();
}

void Loop::serve() {
  if (postedPoked_.TakePoke()) {
    while (!quit_) {
      std::optional<std::function<void()>> fn = posted_.TryTake();
      if (!fn) break;
      (*fn)();
    }
  }
  // Every poked source that is ready now, in the order watched; one watched
  // during the round waits for the next.
  const std::size_t n = watches_.size();
  for (std::size_t i = 0; i < n && !quit_; ++i) {
    watch& w = *watches_[i];
    // The poke is taken before the look, so a change after the look pokes
    // anew and is seen next round.
    if (w.dead || !w.poked.TakePoke() || !w.source->IsReady()) continue;
    serving_ = &w;
    w.fn();
    serving_ = nullptr;
    // Still ready (fn left something, or more came): served again next
    // round, after the timers, as a source found ready by a wait would be.
    if (!w.dead && w.source->IsReady()) w.poked.Poke();
  }
}

}  // namespace qv::kit

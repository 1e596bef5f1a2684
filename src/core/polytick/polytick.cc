#include "core/polytick/polytick.h"

#include <bit>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/kit/mutex.h"
#include "core/kit/select.h"
#include "core/kit/task.h"
#include "core/kit/thread_annotations.h"

namespace qv::polytick {
namespace {

using std::chrono::nanoseconds;
using SteadyTime = kit::Clock::SteadyTime;

// The last 32 delivery outcomes of a subscriber under the dropped-rate rule.
struct movingAverage {
  uint32_t val = 0;      // shift register, newest outcome in bit 0; 1 = delivered
  uint32_t samples = 0;  // outcomes recorded, capped at 31

  int64_t percentSuccess() const { return int64_t{std::popcount(val)} * 100 / 32; }
};

class tickerState;

class subscriber final : public Subscriber {
 public:
  subscriber(std::shared_ptr<tickerState> owner, std::string name)
      : owner_(std::move(owner)), name_(std::move(name)) {}

  TickQueue& C() override;
  const std::string& Name() const override { return name_; }
  void Nuke() override;
  void NukeOnDroppedRate(int64_t percent) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(int64_t period, int64_t offset) override;
  void IgnoreTicksBefore(TimePoint t) override;
  void AcceptLateTicks(nanoseconds lateness) override;
  void Unsubscribe() override;

 private:
  friend class tickerState;

  // Ends the stream. Closing a queue never waits, so it is done under mux.
  void closeLocked() {
    chClosed_ = true;
    ch_.Close();
  }

  // The queue is thread-safe on its own; the ticker's mux orders the
  // ticker's own puts, takes and closes on it against the fields below.
  TickQueue ch_{1};
  // Holds the ticker's state (and so its mux) alive for as long as anyone
  // holds this subscriber; the registry holds the subscriber only until it
  // leaves or the ticker is destroyed, so the cycle is always broken.
  const std::shared_ptr<tickerState> owner_;
  const std::string name_;

  // All guarded by owner_->mux.
  bool started_ = false;                       // set by C(); only started subscribers get ticks
  bool chClosed_ = false;                      // ch_ has been closed (at most once)
  bool unsubscribed_ = false;                  // left the registry, or replaced in it
  bool nukedByLostTicks_ = false;              // closed by the dropped-rate rule
  bool lastTickLost_ = false;                  // the newest recorded outcome was a drop
  int64_t dropped_ = 0;                        // inherited by a later subscriber of the same name
  int64_t period_ = 1;                         // deliver every period-th base tick; 0 = paused
  int64_t ticksToSkip_ = 0;                    // base ticks still to pass before the next delivery
  int64_t minSuccessPct_ = 0;                  // 0 = dropped-rate rule off
  TimePoint ignoreBefore_ = TimePoint::min();  // ticks before it are read at once
  nanoseconds lateness_{0};                    // how late a tick may come
  std::optional<movingAverage> successPct_;    // present while the rule is on
};

// Everything the ticker shares between its task, its watchers, its
// subscribers and its callers. One mutex guards all of it, subscribers'
// fields included.
class tickerState : public std::enable_shared_from_this<tickerState> {
 public:
  explicit tickerState(bool manual) : manual_(manual) {
    if (manual_) timerRunning_ = true;
  }

  kit::Mutex mux;

  kit::Signal stopCh;    // raised once, under mux, guarded by stopChClosed_
  kit::Signal finishCh;  // raised once, under mux, guarded by finishChClosed_

  std::shared_ptr<Subscriber> subscribe(std::string_view name, bool dry) EXCLUDES(mux) {
    kit::MutexLock l(mux);
    auto sub = std::make_shared<subscriber>(shared_from_this(), std::string(name));
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      subscriber& old = *it->second;
      sub->dropped_ = old.dropped_;
      // An open old subscriber is ended and marked as left so that its own
      // later Unsubscribe() leaves the new entry alone.
      if (!old.chClosed_) {
        old.closeLocked();
        old.unsubscribed_ = true;
      }
      it->second = sub;
    } else {
      subscribers_.emplace(std::string(name), sub);
    }
    if (stopChClosed_ || dry) sub->closeLocked();
    return sub;
  }

  // Removes `sub` from the registry if it is still the entry under its name.
  void unsubscribe(subscriber& sub) EXCLUDES(mux) {
    kit::MutexLock l(mux);
    if (!sub.unsubscribed_) {
      sub.unsubscribed_ = true;
      // Only this very subscriber is removed: one that was replaced while
      // its stream had already ended must not take its successor along.
      auto it = subscribers_.find(sub.name_);
      if (it != subscribers_.end() && it->second.get() == &sub) subscribers_.erase(it);
    }
    if (!sub.chClosed_) sub.closeLocked();
    finishIfDoneLocked();
  }

  void stop() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    if (stopChClosed_) return;
    stopChClosed_ = true;
    stopCh.Fire();
    timerRunning_ = false;
    // A hand-driven ticker has no loop that would end the streams.
    if (manual_) closeAllLocked();
    finishIfDoneLocked();
  }

  // The per-tick pass: hands T to every started subscriber whose turn it
  // is. Nothing here waits: a stale tick is taken out and replaced, so a
  // slow reader never delays the clock or the other subscribers.
  void tickLocked(TimePoint t) REQUIRES(mux) {
    // A tick racing with Stop() is not delivered.
    if (stopChClosed_) return;
    for (auto& entry : subscribers_) {
      subscriber& s = *entry.second;
      if (!s.started_ || s.chClosed_) continue;
      if (s.ticksToSkip_ != 0) {
        --s.ticksToSkip_;
        continue;
      }
      s.ticksToSkip_ = s.period_ - 1;
      bool unread = false;
      if (s.ch_.TryTake()) {
        unread = true;
        ++s.dropped_;
        ++dropped_;
        // Only the first drop of an unbroken run is recorded.
        if (s.successPct_ && !s.lastTickLost_) {
          s.lastTickLost_ = true;
          movingAverage& avg = *s.successPct_;
          avg.val <<= 1;
          if (avg.samples < 31) {
            ++avg.samples;
          } else if (avg.percentSuccess() < s.minSuccessPct_) {
            s.nukedByLostTicks_ = true;
            s.closeLocked();
            continue;
          }
        }
      } else if (s.successPct_) {
        s.lastTickLost_ = false;
        movingAverage& avg = *s.successPct_;
        avg.val = (avg.val << 1) | 1u;
        if (avg.samples < 31) ++avg.samples;
      }
      // A reader that discards this tick would have taken it at once.
      if (!unread && t < s.ignoreBefore_) continue;
      (void)s.ch_.TryPut(t);  // room was made above
    }
  }

  // How late the next tick, stamped t, may be delivered: the least that
  // the subscribers who would read it allow. One that would not be woken by
  // it (paused, ended, not started, or ignoring ticks before a later
  // instant) has no say; with none that would, the most any allows, so
  // that drops are still counted before a collector on the same loop
  // reads them.
  nanoseconds allowedLateness(TimePoint t) EXCLUDES(mux) {
    kit::MutexLock l(mux);
    std::optional<nanoseconds> least;
    nanoseconds most{0};
    for (const auto& entry : subscribers_) {
      const subscriber& s = *entry.second;
      most = std::max(most, s.lateness_);
      if (!s.started_ || s.chClosed_ || s.period_ < 1 || s.ticksToSkip_ != 0) continue;
      if (t < s.ignoreBefore_ && s.ch_.Size() == 0) continue;
      least = std::min(least.value_or(s.lateness_), s.lateness_);
    }
    return least.value_or(most);
  }

  void tick(TimePoint t) EXCLUDES(mux) {
    kit::MutexLock l(mux);
    tickLocked(t);
  }

  // Ends every stream still open; the ticker's task calls it on its way out.
  void closeAll() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    closeAllLocked();
  }

  // Called once the alignment wait is over. Returns false (and ends every
  // stream) when the ticker was stopped meanwhile.
  bool startTimer() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    if (stopChClosed_) {
      closeAllLocked();
      return false;
    }
    timerRunning_ = true;
    return true;
  }

  // Breaks the registry <-> subscriber cycle when the ticker goes away.
  void release() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    closeAllLocked();
    subscribers_.clear();
  }

  int64_t droppedTotal() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    return dropped_;
  }

  std::map<std::string, int64_t> droppedDetails() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    std::map<std::string, int64_t> out;
    for (const auto& [name, sub] : subscribers_) out[name] = sub->dropped_;
    out["ticker"] = dropped_;  // last: wins over a subscriber named "ticker"
    return out;
  }

  bool isSubscribed(std::string_view name) EXCLUDES(mux) {
    kit::MutexLock l(mux);
    return subscribers_.find(name) != subscribers_.end();
  }

  bool stopped() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    return stopChClosed_;
  }

  std::string describe() EXCLUDES(mux) {
    kit::MutexLock l(mux);
    std::string out = finishChClosed_ ? "finished"
                      : stopChClosed_ ? "stopped"
                      : timerRunning_ ? "running"
                                      : "aligning";
    out += " [";
    bool first = true;
    for (const auto& entry : subscribers_) {
      if (!first) out += ' ';
      out += entry.first;
      first = false;
    }
    out += ']';
    return out;
  }

 private:
  friend class subscriber;

  void closeAllLocked() REQUIRES(mux) {
    for (auto& entry : subscribers_) {
      if (!entry.second->chClosed_) entry.second->closeLocked();
    }
  }

  void finishIfDoneLocked() REQUIRES(mux) {
    if (stopChClosed_ && subscribers_.empty() && !finishChClosed_) {
      finishChClosed_ = true;
      finishCh.Fire();
    }
  }

  const bool manual_;
  // The registry; names are unique. Ordered so that texts list names sorted.
  std::map<std::string, std::shared_ptr<subscriber>, std::less<>> subscribers_ GUARDED_BY(mux);
  bool timerRunning_ GUARDED_BY(mux) = false;  // the base timer runs
  bool stopChClosed_ GUARDED_BY(mux) = false;  // stopped
  bool finishChClosed_ GUARDED_BY(mux) = false;
  int64_t dropped_ GUARDED_BY(mux) = 0;  // total over all subscribers, never reset
};

TickQueue& subscriber::C() {
  kit::MutexLock l(owner_->mux);
  started_ = true;
  return ch_;
}

void subscriber::Nuke() {
  kit::MutexLock l(owner_->mux);
  if (!chClosed_) closeLocked();
}

void subscriber::NukeOnDroppedRate(int64_t percent) {
  kit::MutexLock l(owner_->mux);
  if (percent >= 1 && percent <= 99) {
    minSuccessPct_ = 100 - percent;
    successPct_.emplace();
  } else {
    minSuccessPct_ = 0;
    successPct_.reset();
  }
  lastTickLost_ = false;
}

bool subscriber::NukedByDroppedRate() {
  kit::MutexLock l(owner_->mux);
  return nukedByLostTicks_;
}

void subscriber::SetPeriod(int64_t period, int64_t offset) {
  kit::MutexLock l(owner_->mux);
  bool changed;
  if (period < 1) {
    // Paused: every base tick moves ticksToSkip further from 0.
    period_ = 0;
    ticksToSkip_ = -1;
    changed = true;
  } else {
    changed = period != period_;
    period_ = period;
    ticksToSkip_ = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  // A tick waiting under the old period belongs to the old schedule; it is
  // discarded, not counted as dropped, and counts as one of the ticks to skip.
  if (changed && started_ && !chClosed_) {
    if (ch_.TryTake() && ticksToSkip_ > 0) --ticksToSkip_;
  }
}

void subscriber::IgnoreTicksBefore(TimePoint t) {
  kit::MutexLock l(owner_->mux);
  ignoreBefore_ = t;
}

void subscriber::AcceptLateTicks(nanoseconds lateness) {
  kit::MutexLock l(owner_->mux);
  lateness_ = std::max(lateness, nanoseconds::zero());
}

void subscriber::Unsubscribe() { owner_->unsubscribe(*this); }

class tickerImpl final : public ManualTicker {
 public:
  explicit tickerImpl(bool manual) : st_(std::make_shared<tickerState>(manual)) {}

  ~tickerImpl() override {
    st_->stop();
    task_.Join();
    std::vector<kit::Task> watchers;
    {
      kit::MutexLock l(watchersMu_);
      watchers.swap(watchers_);
    }
    for (kit::Task& w : watchers) w.Join();
    st_->release();
  }

  void start(nanoseconds base, nanoseconds offset, kit::Clock& clock) {
    task_ = kit::Task::Start("polytick",
                             [st = st_, base, offset, &clock] { run(*st, base, offset, clock); });
  }

  int64_t Dropped() override { return st_->droppedTotal(); }
  std::map<std::string, int64_t> DroppedDetails() override { return st_->droppedDetails(); }
  std::shared_ptr<Subscriber> DrySubscribe(std::string_view name) override {
    return st_->subscribe(name, true);
  }
  kit::Signal& FinishCh() override { return st_->finishCh; }
  bool IsSubscribed(std::string_view name) override { return st_->isSubscribed(name); }
  void Stop() override { st_->stop(); }
  kit::Signal& StopCh() override { return st_->stopCh; }
  bool Stopped() override { return st_->stopped(); }
  std::shared_ptr<Subscriber> Subscribe(std::string_view name) override {
    return st_->subscribe(name, false);
  }
  Ticker& WithContext(kit::Signal& cancel) override {
    kit::Task w = kit::Task::Start("polytick-ctx", [st = st_, &cancel] {
      if (kit::WaitAny({&cancel, &st->stopCh}) == 0) st->stop();
    });
    kit::MutexLock l(watchersMu_);
    watchers_.push_back(std::move(w));
    return *this;
  }
  std::string String() override { return st_->describe(); }
  void Tick(TimePoint t) override { st_->tick(t); }

  const std::shared_ptr<tickerState>& state() const { return st_; }

 private:
  // The ticker's task: the alignment wait, then the base timer's loop.
  static void run(tickerState& st, nanoseconds base, nanoseconds offset, kit::Clock& clock) {
    const bool aligned = offset >= nanoseconds::zero();
    if (aligned) {
      const nanoseconds wait = AlignmentWait(clock.Wall().time_since_epoch(), base, offset);
      // Stop() cuts the wait short so that shutdown never waits for it.
      (void)clock.WaitAny({&st.stopCh}, clock.Steady() + wait);
    }
    if (!st.startTimer()) return;

    // The base timer: due instants every `base` from here. Like a timer
    // whose queue holds one tick, a late loop gets the earliest missed tick
    // (stamped with its own instant) and later missed ones are lost.
    SteadyTime next = clock.Steady() + base;
    if (aligned) st.tick(clock.Wall());  // the aligned instant itself is a tick
    while (clock.WaitAny({&st.stopCh}, next) != 0) {
      const SteadyTime woke = clock.Steady();
      const SteadyTime due = next;
      const int64_t missed = (woke - due) / base;
      next = due + (missed + 1) * base;
      st.tick(clock.Wall() - std::chrono::duration_cast<TimePoint::duration>(woke - due));
    }
    st.closeAll();
  }

  const std::shared_ptr<tickerState> st_;
  kit::Task task_;
  kit::Mutex watchersMu_;
  std::vector<kit::Task> watchers_ GUARDED_BY(watchersMu_);
};

// The ticker's task as callbacks on a kit::Loop, step for step the thread's
// run() above: the alignment wait and the base timer are loop timers, and
// the stop signal, watched, ends every stream at once.
class loopTicker : public std::enable_shared_from_this<loopTicker> {
 public:
  loopTicker(std::shared_ptr<tickerState> st, kit::Loop& loop, nanoseconds base)
      : st_(std::move(st)), loop_(loop), clock_(loop.clock()), base_(base) {}

  void start(nanoseconds offset) {
    auto self = shared_from_this();
    stopWatch_ = loop_.Watch(st_->stopCh, [self] { self->stopped(); });
    const bool aligned = offset >= nanoseconds::zero();
    if (aligned) {
      const nanoseconds wait = AlignmentWait(clock_.Wall().time_since_epoch(), base_, offset);
      next_ = clock_.Steady() + wait;
    } else {
      next_ = clock_.Steady() + base_;
    }
    timer_ = loop_.At(next_, [self] { self->begin(); });
  }

 private:
  // The end of the alignment wait, whose instant is itself a tick, or
  // without alignment the base timer's first tick.
  void begin() {
    if (st_->startTimer()) due();
  }

  // A base tick. Like a timer whose queue holds one tick, a late loop gets
  // the earliest missed tick (stamped with its own instant) and later
  // missed ones are lost.
  // A tick held back to share a later wake-up (see AcceptLateTicks) is
  // still stamped with its own instant.
  void due() {
    const kit::Clock::SteadyTime woke = clock_.Steady();
    const kit::Clock::SteadyTime at = next_;
    const int64_t missed = (woke - at) / base_;
    next_ = at + (missed + 1) * base_;
    const TimePoint stamp =
        clock_.Wall() - std::chrono::duration_cast<TimePoint::duration>(woke - at);
    st_->tick(stamp);
    arm(stamp + std::chrono::duration_cast<TimePoint::duration>(next_ - at));
  }

  // The next tick, stamped `stamp`, held back no longer than its readers
  // allow (as they are now: a reader that changes its mind before the tick
  // is due gets the following one as it asked).
  void arm(TimePoint stamp) {
    auto self = shared_from_this();
    timer_ = loop_.At(
        next_, [self] { self->due(); }, nanoseconds::zero(), st_->allowedLateness(stamp));
  }

  void stopped() {
    loop_.Unwatch(stopWatch_);
    loop_.Cancel(timer_);
    st_->closeAll();
  }

  const std::shared_ptr<tickerState> st_;
  kit::Loop& loop_;
  kit::Clock& clock_;
  const nanoseconds base_;
  kit::Clock::SteadyTime next_;
  kit::Loop::Id timer_ = 0;
  kit::Loop::Id stopWatch_ = 0;
};

}  // namespace

nanoseconds AlignmentWait(nanoseconds now, nanoseconds base, nanoseconds offset) {
  nanoseconds c = now % base;
  if (c < nanoseconds::zero()) c += base;  // a clock before the epoch
  if (c == offset) return nanoseconds::zero();
  if (c < offset) return offset - c;
  return offset + base - c;
}

std::shared_ptr<Ticker> New(nanoseconds base, nanoseconds offset, kit::Clock& clock) {
  if (base <= nanoseconds::zero())
    throw std::invalid_argument("polytick: non-positive base period");
  auto t = std::make_shared<tickerImpl>(false);
  t->start(base, offset, clock);
  return t;
}

std::shared_ptr<Ticker> New(kit::Loop& loop, nanoseconds base, nanoseconds offset) {
  if (base <= nanoseconds::zero())
    throw std::invalid_argument("polytick: non-positive base period");
  auto t = std::make_shared<tickerImpl>(false);
  std::make_shared<loopTicker>(t->state(), loop, base)->start(offset);
  return t;
}

std::shared_ptr<ManualTicker> NewManual() { return std::make_shared<tickerImpl>(true); }

}  // namespace qv::polytick

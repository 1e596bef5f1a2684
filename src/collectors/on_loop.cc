// The collectors as tasks on a kit::Loop. Each does what its task-per-thread
// form does, with the waits turned into watches: a tick queue or timer
// starts a measurement, and a full sample queue holds the sample until the
// queue has room. While it waits for room a collector takes nothing else,
// so the ticks it misses are dropped and counted by the ticker exactly as
// for a collector blocked in Put, and the loop's other tasks run on.
#include <optional>

#include "collectors/collectors.h"
#include "collectors/meters.h"

namespace qv::collectors {
namespace {

// Puts a measured sample into the queue; when the queue is full, waits on
// the loop for room (the caller starts nothing new meanwhile) and then
// calls `queued` or, if the queue was closed, `closed`.
class samplePutter {
 public:
  samplePutter(kit::Loop& loop, SampleQueue& samples) : loop_(loop), samples_(samples) {}

  bool Holding() const { return held_.has_value(); }

  // Returns kFull when it kept the sample to put later.
  kit::PutResult Offer(telemetry::Sample s, std::function<void(kit::PutResult)> later) {
    held_ = std::move(s);
    const kit::PutResult r = samples_.TryPutFrom(*held_);
    if (r != kit::PutResult::kFull) {
      held_.reset();
      return r;
    }
    later_ = std::move(later);
    room_ = loop_.Watch(samples_.Room(), [this] { retry(); });
    return r;
  }

  void Cancel() {
    if (room_ != 0) loop_.Unwatch(room_);
    room_ = 0;
    held_.reset();
    later_ = nullptr;
  }

 private:
  void retry() {
    const kit::PutResult r = samples_.TryPutFrom(*held_);
    if (r == kit::PutResult::kFull) return;  // another producer was first
    loop_.Unwatch(room_);
    room_ = 0;
    held_.reset();
    auto later = std::move(later_);
    later(r);
  }

  kit::Loop& loop_;
  SampleQueue& samples_;
  std::optional<telemetry::Sample> held_;
  std::function<void(kit::PutResult)> later_;
  kit::Loop::Id room_ = 0;
};

class apiTrafficTask : public std::enable_shared_from_this<apiTrafficTask> {
 public:
  apiTrafficTask(kit::Loop& loop, SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                 std::shared_ptr<polytick::Ticker> ticker, StatsSource stats,
                 std::chrono::nanoseconds lateTicks)
      : loop_(loop),
        status_(taskstatus::StartWithTimeout(kApiTrafficName, std::chrono::nanoseconds(0))),
        exit_(status_->Exit()),
        sub_(ticker->Subscribe(kApiTrafficName)),
        ticks_(sub_->C()),
        meter_(hostId, agentName, std::move(stats)),
        put_(loop, samples) {
    sub_->AcceptLateTicks(lateTicks);
  }

  void Start() { watchTicks(); }

 private:
  void watchTicks() {
    auto self = shared_from_this();
    ticksWatch_ = loop_.Watch(ticks_, [self] { self->onTick(); });
  }

  void onTick() {
    std::optional<polytick::TimePoint> t = ticks_.TryTake();
    if (!t) {
      if (ticks_.Drained()) end();
      return;
    }
    auto self = shared_from_this();
    const kit::PutResult r = put_.Offer(meter_.Measure(*t), [self](kit::PutResult later) {
      self->queued(later);
      if (later == kit::PutResult::kOk) self->watchTicks();
    });
    if (r == kit::PutResult::kFull) {
      // No tick is taken until the sample is queued.
      loop_.Unwatch(ticksWatch_);
      ticksWatch_ = 0;
      return;
    }
    queued(r);
  }

  void queued(kit::PutResult r) {
    if (r == kit::PutResult::kOk) {
      status_->Ok();
    } else {
      // The queue is closed only after every collector has ended; nothing
      // more can be delivered.
      end();
    }
  }

  // Leaves the ticker, then records the exit, as the task's form does.
  void end() {
    if (ticksWatch_ != 0) loop_.Unwatch(ticksWatch_);
    ticksWatch_ = 0;
    put_.Cancel();
    sub_->Unsubscribe();
    exit_.reset();
  }

  kit::Loop& loop_;
  std::shared_ptr<taskstatus::State> status_;
  std::optional<taskstatus::ExitGuard> exit_;
  std::shared_ptr<polytick::Subscriber> sub_;
  polytick::TickQueue& ticks_;
  internal::ApiTrafficMeter meter_;
  samplePutter put_;
  kit::Loop::Id ticksWatch_ = 0;
};

class missedTicksTask : public std::enable_shared_from_this<missedTicksTask> {
 public:
  missedTicksTask(kit::Loop& loop, SampleQueue& samples, uint64_t hostId,
                  std::string_view agentName, std::shared_ptr<polytick::Ticker> ticker,
                  const MissedTicksOptions& opts)
      : loop_(loop),
        clock_(loop.clock()),
        status_(taskstatus::StartWithTimeout(kMissedMultiticksName, std::chrono::nanoseconds(0))),
        exit_(status_->Exit()),
        dry_(ticker->DrySubscribe(kMissedMultiticksName)),
        meter_(hostId, agentName, {ticker}),
        period_(std::max(opts.period, std::chrono::nanoseconds(1))),
        lateness_(opts.lateness),
        put_(loop, samples) {}

  void Start(std::optional<kit::Clock::SteadyTime> first) {
    next_ = first ? *first : clock_.Steady() + period_;
    auto self = shared_from_this();
    for (const auto& t : meter_.Tickers()) {
      const std::size_t i = stopWatches_.size();
      stopWatches_.push_back(loop_.Watch(t->StopCh(), [self, i] { self->onStop(i); }));
    }
    arm();
  }

 private:
  void arm() {
    auto self = shared_from_this();
    // Its phase is its own choice: it may run a little early to share a
    // wake-up with the ticker's or the sender's work.
    timer_ = loop_.At(
        next_, [self] { self->onTimer(); }, period_ / 10, lateness_);
  }

  // A watched ticker stopped (a fired signal stays ready, so it is watched
  // no more). Once every one has, the next tick would end the collector
  // without a sample, and shutdown waits for it, so it ends now; one that
  // waits for room in the queue ends only after its sample is queued.
  void onStop(std::size_t i) {
    loop_.Unwatch(stopWatches_[i]);
    stopWatches_[i] = 0;
    if (!put_.Holding() && meter_.AllStopped()) end();
  }

  void onTimer() {
    timer_ = 0;
    // Ticks that passed while the queue was full are lost, not made up.
    const auto now = clock_.Steady();
    do {
      next_ += period_;
    } while (next_ <= now);
    std::optional<telemetry::Sample> sample = meter_.Measure(clock_.Wall());
    if (!sample) return end();
    auto self = shared_from_this();
    const kit::PutResult r =
        put_.Offer(std::move(*sample), [self](kit::PutResult later) { self->queued(later); });
    if (r != kit::PutResult::kFull) queued(r);
  }

  void queued(kit::PutResult r) {
    if (r != kit::PutResult::kOk || meter_.AllStopped()) return end();
    arm();
  }

  void end() {
    for (kit::Loop::Id w : stopWatches_) {
      if (w != 0) loop_.Unwatch(w);
    }
    stopWatches_.clear();
    if (timer_ != 0) loop_.Cancel(timer_);
    timer_ = 0;
    put_.Cancel();
    dry_->Unsubscribe();
    exit_.reset();
  }

  kit::Loop& loop_;
  kit::Clock& clock_;
  std::shared_ptr<taskstatus::State> status_;
  std::optional<taskstatus::ExitGuard> exit_;
  std::shared_ptr<polytick::Subscriber> dry_;
  internal::MissedTicksMeter meter_;
  const std::chrono::nanoseconds period_;
  const std::chrono::nanoseconds lateness_;
  samplePutter put_;
  kit::Clock::SteadyTime next_;
  kit::Loop::Id timer_ = 0;
  std::vector<kit::Loop::Id> stopWatches_;
};

}  // namespace

void StartApiTraffic(kit::Loop& loop, SampleQueue& samples, uint64_t hostId,
                     std::string_view agentName, std::shared_ptr<polytick::Ticker> ticker,
                     StatsSource stats, std::chrono::nanoseconds lateTicks) {
  if (!stats) stats = [](apiclient::Stats& into) { apiclient::GetStats(into); };
  std::make_shared<apiTrafficTask>(loop, samples, hostId, agentName, std::move(ticker),
                                   std::move(stats), lateTicks)
      ->Start();
}

void StartMissedMultiticks(kit::Loop& loop, SampleQueue& samples, uint64_t hostId,
                           std::string_view agentName, std::shared_ptr<polytick::Ticker> ticker,
                           MissedTicksOptions opts, std::optional<kit::Clock::SteadyTime> first) {
  std::make_shared<missedTicksTask>(loop, samples, hostId, agentName, std::move(ticker), opts)
      ->Start(first);
}

}  // namespace qv::collectors

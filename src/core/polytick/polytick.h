// The multi-period ticker: the agent's single clock.
//
// One base timer drives any number of named subscribers; each receives a
// tick every N base ticks (N is its period, 1 by default). Every subscriber
// has a tick queue of capacity 1: a tick that finds the previous one still
// unread replaces it and is counted as dropped, so a slow reader never
// delays the clock or the other subscribers. The ticker also carries the
// shutdown handshake: Stop() ends every tick stream, and the finish signal is
// raised once the ticker is stopped and the last subscriber has left.
//
// Protocol for every consumer:
//
//   auto sub = ticker->Subscribe("SendLoop");
//   auto& ticks = sub->C();
//   while (auto t = ticks.Take()) { ... }   // until end-of-stream
//   sub->Unsubscribe();
//
// A subscriber that never calls C() receives nothing but still holds the
// finish signal back until it unsubscribes (DrySubscribe is made for that).
//
// Thread-safety: every operation may be called from any task. One mutex per
// ticker guards the ticker and all of its subscribers; no operation waits
// while holding it. Readers never hold it while waiting for a tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/kit/clock.h"
#include "core/kit/loop.h"
#include "core/kit/queue.h"
#include "core/kit/signal.h"

namespace qv::polytick {

using TimePoint = std::chrono::system_clock::time_point;
// A subscriber's tick queue: each element is the instant of the base tick.
using TickQueue = kit::Queue<TimePoint>;

// One subscription. Operations after the ticker has stopped are harmless.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscriber started (ticks are only delivered to started
  // subscribers) and returns its tick queue; always the same queue, valid
  // for as long as the subscriber is held.
  virtual TickQueue& C() = 0;
  // The name given at subscription.
  virtual const std::string& Name() const = 0;
  // Ends the tick stream (closes the queue) if still open; the subscriber
  // stays registered until it unsubscribes.
  virtual void Nuke() = 0;
  // percent 1..99: from now on, a recorded drop that leaves fewer than
  // 100-percent of the last 32 outcomes as deliveries ends the stream (never
  // before 32 outcomes are recorded; a run of drops records one). Any other
  // value turns the rule off.
  virtual void NukeOnDroppedRate(int64_t percent) = 0;
  // Whether the dropped-rate rule ended this subscriber's stream.
  virtual bool NukedByDroppedRate() = 0;
  // Delivers every period-th base tick, the first one the
  // (period-offset)-th base tick from now when 0 <= offset < period, else
  // the next one. A period below 1 pauses the subscriber. A tick left unread
  // when the period changes is discarded without counting as dropped.
  virtual void SetPeriod(int64_t period, int64_t offset) = 0;
  // For a reader that waits for ticks only to discard those stamped before
  // `t`: while no tick waits unread, such a tick counts as delivered and read
  // at once, and the reader is not woken. A tick that finds one unread is
  // handled as always (the unread one is dropped and counted, the new one
  // queued). The dropped-tick counts stay those of a reader that takes every
  // tick as long as the reader covers only ticks that would find it waiting:
  // one that gets busy first narrows `t` (TimePoint::min() ends this;
  // TimePoint::max() covers every tick).
  virtual void IgnoreTicksBefore(TimePoint t) = 0;
  // For a reader that does not mind getting a tick up to `lateness` after
  // its instant (the stamp stays the instant): a ticker on a loop then holds
  // a tick back within that time to share a wake-up the loop makes anyway,
  // as long as every subscriber that gets the tick allows it. 0, the
  // default, asks for ticks on time.
  virtual void AcceptLateTicks(std::chrono::nanoseconds lateness) = 0;
  // Leaves the registry (once) and ends the stream; completes the shutdown
  // handshake when this was the last subscriber of a stopped ticker.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Total ticks dropped over all subscribers since creation; never reset.
  virtual int64_t Dropped() = 0;
  // Each registered subscriber's name and dropped count, plus "ticker" with
  // the total (written last, so it wins over a subscriber named "ticker").
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // Registers a subscriber whose stream has already ended: it takes no ticks
  // but holds the finish signal back until it unsubscribes.
  virtual std::shared_ptr<Subscriber> DrySubscribe(std::string_view name) = 0;
  // Raised once the ticker is stopped and the registry is empty. Wait only.
  virtual kit::Signal& FinishCh() = 0;
  virtual bool IsSubscribed(std::string_view name) = 0;
  // Stops the clock and ends every stream; repeated calls do nothing.
  virtual void Stop() = 0;
  // Raised by the first Stop(). Wait only.
  virtual kit::Signal& StopCh() = 0;
  virtual bool Stopped() = 0;
  // Registers a subscriber with period 1. A subscriber already registered
  // under the name is replaced: its stream ends, its dropped count carries
  // over, and its own later Unsubscribe() leaves the new one in place. After
  // Stop() the new subscriber's stream has already ended.
  virtual std::shared_ptr<Subscriber> Subscribe(std::string_view name) = 0;
  // Starts a watcher task that calls Stop() when `cancel` fires first, or
  // simply ends when the ticker stops first. `cancel` must outlive the
  // ticker. Returns *this.
  virtual Ticker& WithContext(kit::Signal& cancel) = 0;
  // A short text for progress displays: the state ("aligning", "running",
  // "stopped" or "finished") and the registered names, e.g.
  // "stopped [SendLoop sys.GetMissedMultiticks]".
  virtual std::string String() = 0;
};

// A ticker driven by hand: no task and no base timer; each Tick(T) runs one
// per-tick pass stamped T, exactly as the base timer would. Stop() ends the
// streams at once (there is no loop to do it). For tests of consumers and for
// benchmarks.
class ManualTicker : public Ticker {
 public:
  virtual void Tick(TimePoint t) = 0;
};

// Creates a ticker and starts its task. `base` must be positive (else
// std::invalid_argument). With `offset` >= 0 the first base tick is delayed to
// the next wall-clock instant whose remainder modulo `base` equals `offset`
// (New(1s, 1s) ticks on whole seconds); a negative offset means no
// alignment. The alignment wait ends early when the ticker is stopped.
// The ticker aligns to and stamps ticks with clock's wall time and times its
// base period on clock's steady time; `clock` must outlive the ticker.
std::shared_ptr<Ticker> New(std::chrono::nanoseconds base, std::chrono::nanoseconds offset,
                            kit::Clock& clock = kit::RealClock());

// The same ticker with its task run as callbacks on `loop` (its clock
// included) instead of on a thread of its own: the alignment wait and the
// base timer are loop timers and the stop signal is a watched source. The
// aligned instants are fixed at creation, so a loop that starts running
// late still ticks on them (a late first tick is stamped with its own
// instant, as any late base tick). Call on the loop's thread or before
// it runs; `loop` must outlive the ticker's streams.
std::shared_ptr<Ticker> New(kit::Loop& loop, std::chrono::nanoseconds base,
                            std::chrono::nanoseconds offset);

std::shared_ptr<ManualTicker> NewManual();

// How long the start-up task waits before the first base tick when the wall
// clock reads `now` (time since the epoch); offset must be >= 0.
std::chrono::nanoseconds AlignmentWait(std::chrono::nanoseconds now, std::chrono::nanoseconds base,
                                       std::chrono::nanoseconds offset);

}  // namespace qv::polytick

// Self-monitoring collectors: once a second each measures the agent itself
// and puts one Sample into the telemetry queue, waiting while it is full.
//
//   GetApiTraffic: the API client's request and byte totals, their
//     increases and the bytes per first path segment, on every tick of its
//     ticker subscription; returns when the tick stream ends.
//   GetMissedMultiticks: the ticks dropped by the watched tickers, on its
//     own one-second timer; returns (without a last sample) once every
//     watched ticker has been seen stopped.
//
// Start-up, for each collector, registers the task status, subscribes to
// the ticker under the same name, runs the collector on its own task, then
// unsubscribes and records the exit. ApiTrafficTask and MissedMultiticksTask
// do exactly that: they register and subscribe at once, on the calling task,
// and return the body for the collector's own task:
//
//   kit::Task::Start("GetApiTraffic",
//       collectors::ApiTrafficTask(samples, hostId, "qv-docdb-control", oneSec)).Detach();
//   kit::Task::Start("sys.GetMissedMultiticks",
//       collectors::MissedMultiticksTask(samples, hostId, "qv-docdb-control", oneSec)).Detach();
//
// The agent runs both on its event loop instead (StartApiTraffic,
// StartMissedMultiticks): the same registration, subscription, samples and
// end, with their waits turned into loop watches and timers.
//
// Neither holds a lock of its own; GetStats and the ticker take theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/endpoints.h"
#include "core/kit/clock.h"
#include "core/kit/loop.h"
#include "core/kit/queue.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "taskstatus/taskstatus.h"

namespace qv::collectors {

using SampleQueue = kit::Queue<telemetry::Sample>;
// Writes the API traffic counters, summed over every API client of the
// process, over its argument (which it may reuse, as apiclient::GetStats does).
using StatsSource = std::function<void(apiclient::Stats&)>;

// Reads apiclient::GetStats() on every tick.
void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, taskstatus::State& status);
// The same with another source of counters (tests).
void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, taskstatus::State& status, const StatsSource& stats);

struct MissedTicksOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(1);  // the collector's own timer
  // Times the collector's timer and stamps samples; must outlive the collector.
  kit::Clock* clock = &kit::RealClock();
  // On a loop: how much later than its instant the timer may run to share a
  // wake-up the loop makes anyway.
  std::chrono::nanoseconds lateness{0};
};

// `tickers` must not be empty (std::invalid_argument).
void GetMissedMultiticks(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         const MissedTicksOptions& opts = {});

// Task names, also the task-status and subscription names.
inline constexpr std::string_view kApiTrafficName = "GetApiTraffic";
inline constexpr std::string_view kMissedMultiticksName = "sys.GetMissedMultiticks";

// Registers "GetApiTraffic" (no watchdog) and subscribes under that name
// now; the returned body runs GetApiTraffic on the subscription's ticks
// (counters from `stats`, apiclient::GetStats when empty), then unsubscribes and
// records the exit.
std::function<void()> ApiTrafficTask(SampleQueue& samples, uint64_t hostId, std::string agentName,
                                     std::shared_ptr<polytick::Ticker> ticker,
                                     StatsSource stats = {});

// Registers "sys.GetMissedMultiticks" (no watchdog) and takes a dry
// subscription under that name now, so that the ticker does not finish
// before the collector has ended; the returned body runs
// GetMissedMultiticks on {ticker}, then unsubscribes and records the exit.
std::function<void()> MissedMultiticksTask(SampleQueue& samples, uint64_t hostId,
                                           std::string agentName,
                                           std::shared_ptr<polytick::Ticker> ticker,
                                           MissedTicksOptions opts = {});

// ApiTrafficTask run as a task on `loop`: registers and subscribes now, then
// on every tick queues a sample (counters from `stats`, apiclient::GetStats when
// empty). A full queue keeps the sample and the collector takes no tick
// until it is queued, so the ticker drops and counts the ticks it misses
// meanwhile while the loop's other tasks run on. At the end of the tick
// stream it unsubscribes and records its exit. It takes ticks up to
// `lateTicks` late (Subscriber::AcceptLateTicks). Call on the loop's thread
// or before it runs.
void StartApiTraffic(kit::Loop& loop, SampleQueue& samples, uint64_t hostId,
                     std::string_view agentName, std::shared_ptr<polytick::Ticker> ticker,
                     StatsSource stats = {},
                     std::chrono::nanoseconds lateTicks = std::chrono::nanoseconds::zero());

// MissedMultiticksTask run as a task on `loop`, its own timer a loop timer
// whose first tick falls at `first` (one period from now when absent) and
// which may run up to a tenth of a period early, or `opts.lateness` late, to
// share a wake-up of the loop. `opts.clock` is not used: the loop's clock
// is.
void StartMissedMultiticks(kit::Loop& loop, SampleQueue& samples, uint64_t hostId,
                           std::string_view agentName, std::shared_ptr<polytick::Ticker> ticker,
                           MissedTicksOptions opts = {},
                           std::optional<kit::Clock::SteadyTime> first = std::nullopt);

}  // namespace qv::collectors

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
// unsubscribes and records the exit:
//
//   auto st = checkin::StartWithTimeout("GetApiTraffic", 0ns);
//   auto sub = oneSec->Subscribe("GetApiTraffic");
//   { auto exit = st->Exit();
//     sys::GetApiTraffic(samples, hostId, "qv-docdb-control", sub->C(), *st); }
//   sub->Unsubscribe();
//
//   auto st = checkin::StartWithTimeout("sys.GetMissedMultiticks", 0ns);
//   auto dry = oneSec->DrySubscribe("sys.GetMissedMultiticks");
//   { auto exit = st->Exit();
//     sys::GetMissedMultiticks(samples, hostId, "qv-docdb-control", {oneSec}); }
//   dry->Unsubscribe();
//
// Neither holds a lock of its own; GetStats and the ticker take theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "checkin/status.h"
#include "core/kit/queue.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"

namespace qv::sys {

using SampleQueue = kit::Queue<telemetry::Sample>;
// The API traffic counters, summed over every API client of the process.
using StatsSource = std::function<api::Stats()>;

// Reads api::GetStats() on every tick.
void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, checkin::State& status);
// The same with another source of counters (tests).
void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, checkin::State& status, const StatsSource& stats);

struct MissedTicksOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(1);         // the collector's own timer
  std::function<std::chrono::system_clock::time_point()> wallClock;  // stamps; empty: system clock
};

// `tickers` must not be empty (std::invalid_argument).
void GetMissedMultiticks(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         const MissedTicksOptions& opts = {});

}  // namespace qv::sys

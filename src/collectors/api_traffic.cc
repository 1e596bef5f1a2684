/*
 * Turns the API client's running totals into one telemetry sample per tick. GetApiTraffic owns the
 * meter for the whole loop, because the meter remembers the last totals and the metric names
 * already built. Each sample carries the totals themselves and, under names shared by all agents,
 * only their growth.
 */
#include <map>
#include <string>

#include "collectors/collectors.h"
#include "collectors/meters.h"
#include "core/ts/ts.h"

namespace qv::collectors {
namespace internal {

// The two names are built from prefix_, which must therefore stay declared before them in the
// class.
ApiTrafficMeter::ApiTrafficMeter(uint64_t hostId, std::string_view agentName, StatsSource stats)
    : hostId_(hostId),
      stats_(std::move(stats)),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agentName) + ".api."),
      reqCountName_(prefix_ + "total.req_count"),
      bytesSentName_(prefix_ + "total.bytes_sent") {}

const std::string& ApiTrafficMeter::segmentName(const std::string& segment) {
  auto it = segmentNames_.find(segment);
  if (it == segmentNames_.end()) {
    it = segmentNames_
             .emplace(segment,
                      prefix_ + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent")
             .first;
  }
  // Map nodes do not move, so the reference stays valid when later segments are added.
  return it->second;
}

telemetry::Sample ApiTrafficMeter::Measure(polytick::TimePoint t) {
  using telemetry::kTypeCounter;
  using telemetry::kTypeDistribution;
  stats_(s_);
  telemetry::Sample sample{hostId_, ts::FromTime(t), {}};
  sample.Put({reqCountName_, static_cast<double>(s_.requests), kTypeDistribution});
  sample.Put({bytesSentName_, static_cast<double>(s_.bytes), kTypeDistribution});
  // Totals of 100 and then 150 send 100 and then 50. An unchanged total sends nothing, and the
  // test also keeps the unsigned subtraction from wrapping.
  if (s_.bytes > lastBytes_) {
    sample.Put({"agents.all.api.total.bytes_sent", static_cast<double>(s_.bytes - lastBytes_),
                kTypeCounter});
    lastBytes_ = s_.bytes;
  }
  if (s_.requests > lastRequests_) {
    sample.Put({"agents.all.api.total.req_count", static_cast<double>(s_.requests - lastRequests_),
                kTypeCounter});
    lastRequests_ = s_.requests;
  }
  for (const auto& [segment, bytes] : s_.bytes_by_segment) {
    sample.Put({segmentName(segment), static_cast<double>(bytes), kTypeDistribution});
  }
  return sample;
}

}  // namespace internal

void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, taskstatus::State& status,
                   const StatsSource& stats) {
  internal::ApiTrafficMeter meter(hostId, agentName, stats);
  while (auto t = ticks.Take()) {
    if (!samples.Put(meter.Measure(*t))) {
      // The queue is closed only after every collector has ended; nothing
      // more can be delivered.
      return;
    }
    status.Ok();
  }
}

}  // namespace qv::collectors

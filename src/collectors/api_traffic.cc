#include <map>
#include <string>

#include "collectors/collectors.h"
#include "core/ts/ts.h"

namespace qv::collectors {

void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, taskstatus::State& status, const StatsSource& stats) {
  using telemetry::kTypeCounter;
  using telemetry::kTypeDistribution;
  // The names are built once: only a path segment seen for the first time
  // adds one. The counters are read into the same Stats every second.
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  const std::string reqCountName = prefix + "total.req_count";
  const std::string bytesSentName = prefix + "total.bytes_sent";
  std::map<std::string, std::string, std::less<>> segmentNames;
  auto segmentName = [&](const std::string& segment) -> const std::string& {
    auto it = segmentNames.find(segment);
    if (it == segmentNames.end()) {
      it = segmentNames
               .emplace(segment,
                        prefix + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent")
               .first;
    }
    return it->second;
  };
  api::Stats s;
  // The totals as of the last increase reported; an increase is sent only
  // when a total grew.
  uint64_t lastBytes = 0;
  uint64_t lastRequests = 0;
  while (auto t = ticks.Take()) {
    stats(s);
    telemetry::Sample sample{hostId, ts::FromTime(*t), {}};
    sample.Put({reqCountName, static_cast<double>(s.requests), kTypeDistribution});
    sample.Put({bytesSentName, static_cast<double>(s.bytes), kTypeDistribution});
    if (s.bytes > lastBytes) {
      sample.Put({"agents.all.api.total.bytes_sent", static_cast<double>(s.bytes - lastBytes),
                  kTypeCounter});
      lastBytes = s.bytes;
    }
    if (s.requests > lastRequests) {
      sample.Put({"agents.all.api.total.req_count", static_cast<double>(s.requests - lastRequests),
                  kTypeCounter});
      lastRequests = s.requests;
    }
    for (const auto& [segment, bytes] : s.bytes_by_segment) {
      sample.Put({segmentName(segment), static_cast<double>(bytes), kTypeDistribution});
    }
    if (!samples.Put(std::move(sample))) {
      // The queue is closed only after every collector has ended; nothing
      // more can be delivered.
      return;
    }
    status.Ok();
  }
}

}  // namespace qv::collectors

// Kept apart so that code using another counter source does not need the
// API client's request engine.
#include "collectors/collectors.h"

namespace qv::collectors {

void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, taskstatus::State& status) {
  GetApiTraffic(samples, hostId, agentName, ticks, status,
                [](apiclient::Stats& into) { apiclient::GetStats(into); });
}

}  // namespace qv::collectors

// Kept apart so that code using another counter source does not need the
// API client's request engine.
#include "sys/collectors.h"

namespace qv::sys {

void GetApiTraffic(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                   polytick::TickQueue& ticks, checkin::State& status) {
  GetApiTraffic(samples, hostId, agentName, ticks, status, [] { return api::GetStats(); });
}

}  // namespace qv::sys

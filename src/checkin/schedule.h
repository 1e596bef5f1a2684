// When an agent checks in. Each agent checks in once a minute at a second
// of that minute derived from its API token and host ID, so that a fleet of
// agents spreads its check-ins over the whole minute instead of hitting the
// API at the same second. Stateless; callable from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ts/ts.h"

namespace qv::checkin {

// The agent's offset for picking its check-in second: the low 32 bits of the
// text identifier of "<token>:<host ID in decimal>".
uint32_t SpreadKey(std::string_view apiToken, uint64_t hostId);

// The second at or after which the next check-in is due, for a check-in
// that finished at `now`: a second inside the minute starting at `now` when
// `now` is on a whole minute, else inside the next whole minute. The same
// for every agent with the same spread key in that minute.
ts::Ts NextCheckin(ts::Ts now, uint32_t spreadKey);

// A time stamp as a UTC calendar time: "2026-12-14 05:17:00 +0000 UTC".
std::string FormatUTC(ts::Ts t);

}  // namespace qv::checkin

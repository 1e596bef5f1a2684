// The profiling task: every interval, one profile of the chosen kind,
// uploaded to the API.
//
//   Status s = prof::Profile(*client, host_id, "qv-docdb-control", "cpu/30s");
//   log::Println(s);   // only a failure returns
//
// The option is "<kind>/<interval>": kinds cpu, heap, block, mutex, stacks,
// threadcreate; the interval as in 30s, 1m30s, 1.5h. An interval of zero or
// less is refused as a bad duration: it would upload without pause. One
// whose end lies past what the clock can hold (the grammar reads up to about
// 292 years) never comes due: the task waits until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/endpoints.h"
#include "core/kit/clock.h"
#include "core/kit/status.h"

namespace qv::prof {

// Reads an interval: an optional sign, then one or more decimal numbers,
// each with an optional fraction and a unit (ns, us, µs, ms, s, m, h), or a
// bare 0. Fails with `invalid duration "x"`, `missing unit in duration "x"`
// or `unknown unit "u" in duration "x"`.
Result<std::chrono::nanoseconds> ParseInterval(std::string_view text);

struct Option {
  std::string kind;
  std::chrono::nanoseconds interval{};
};
// Splits and checks the option; the failure carries the full "prof: ..."
// message.
Result<Option> ParseOption(std::string_view option);

// What Profile needs besides its operands; the defaults are the agent's.
struct ProfileEnv {
  kit::Clock* clock = nullptr;  // RealClock() when null
  // When set and fired, the loop ends and Profile returns ok (tests).
  kit::Signal* stop = nullptr;
};

// Runs for the life of the process; returns only a failure (or ok once
// env.stop fires).
Status Profile(apiclient::Client& client, uint64_t host_id, std::string_view agent,
               std::string_view option, ProfileEnv env = {});

}  // namespace qv::prof

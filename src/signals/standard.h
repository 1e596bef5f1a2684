// The agent's signal handling: HandleSignals with the agent's shutdown
// event sent through its API client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apiclient/endpoints.h"
#include "signals/signals.h"

namespace qv::signals {

// Installs handling of SIGHUP, SIGINT and SIGTERM and handles them on the
// calling task; never returns. On the first signal the "Agent Shutdown"
// event goes out through `client` while `cleanup` runs, both within 5.5 s,
// and the process exits with 0. `onInstalled` (may be empty) is called once
// the handlers are in place, so that start-up can wait for them.
[[noreturn]] void HandleStandardSignals(std::shared_ptr<api::Client> client, uint64_t hostId,
                                        std::string name, std::string version, Cleanup cleanup,
                                        std::function<void()> onInstalled);

}  // namespace qv::signals

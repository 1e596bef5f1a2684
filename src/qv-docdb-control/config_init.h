// Option processing at start-up (`configInit`): identity, hidden options,
// the agent's option table, every source parsed, then the informational
// exits and the required options:
//   --version, --build-version, --help, -h, --help-json  exit 0 (registry)
//   --help-secret (full help), --license (usage terms)    exit 0
//   a source that fails to parse                          exit 1, its text
//   empty api-token                                       exit 3, "api-token flag required."
//   host-id 0                                             exit 1, "host-id flag required."
// When a prefix asks for the Parameter Store, the process-wide transport is
// first set to the store's route (awsps::EnvironmentRoute), once.
// Runs on the main task before any other task starts. The start-up steps
// that follow (processor bound, API client, network set-up, configuration
// fetch, log) are appended by the main sequence.
#pragma once

#include "config/config.h"
#include "qv-docdb-control/agent_options.h"

namespace qv::docdbcontrol {

// `argv` holds the program name and then the arguments; `cfg` is the
// process-wide registry except in tests. Returns only when start-up may go
// on, with the options that the configuration fetch cannot change; every
// other outcome ends the process.
StartOptions configInit(int argc, char** argv, config::Config& cfg = config::Registry());

}  // namespace qv::docdbcontrol

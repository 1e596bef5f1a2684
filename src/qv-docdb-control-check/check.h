// qv-docdb-control-check: what the agent would make of its configuration,
// and what would stop it, told before it starts.
//
// It takes the agent's own command line and environment and runs the
// agent's option processing on them, from the agent's own code (identity,
// option table, every source in order of precedence), then:
//   - prints every option with its value, masked as the configuration
//     report masks it, and the source that set it (the command line, the
//     variable, the file, the store's parameter, the API, or the default);
//   - lists what the sources named that the agent drops without a word:
//     variables and file keys that name no option (with the nearest name),
//     values the option rejects (with its own error), store parameters and
//     API values alike;
//   - checks what would stop the agent: the required options, the proxy
//     settings, the log destination, the lock directory and the lock, the
//     aggregator URIs;
//   - with --connect, reaches the API as the agent does (its transport,
//     proxy choice and trust), fetches the configuration with the token and
//     explains a failure with its likely fix; and for the parameter store
//     tells which region and credential source it finds, then reads it.
// It sends the API nothing but that one configuration fetch, takes no lock
// and writes nothing but its report.
//
// Exit codes: 0 the agent would start, 1 it would not, 2 this program's
// own usage error.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "config/config.h"

namespace qv::docdbcontrolcheck {

inline constexpr int kExitWouldStart = 0;
inline constexpr int kExitWouldNotStart = 1;
inline constexpr int kExitUsage = 2;

// This program's own options, taken out of the command line wherever they
// stand among the agent's; everything else is the agent's.
struct Args {
  bool json = false;
  bool connect = false;
  bool quiet = false;  // only what the agent ignores, warnings and problems
  bool help = false;
  std::vector<std::string> agent_args;
  std::string usage_error;  // not empty: the command line is wrong
};
// `agent_options` tells which of the agent's options take the next
// argument as their value, so that a value is never taken for an option.
Args SplitArgs(const std::vector<std::string>& args, const config::OptionSet& agent_options);

// What the check reads from the process; tests replace any of these.
struct Inputs {
  std::vector<std::string> args;     // after the program name
  std::vector<std::string> environ;  // "NAME=value"
  std::function<std::string(const std::string&)> getenv;
  std::string proc_locks = "/proc/locks";
};

// Runs the whole check and writes the report to `out` (usage errors to
// `err`); returns the exit code.
int Run(const Inputs& in, std::ostream& out, std::ostream& err);

// The process's own inputs.
Inputs ProcessInputs(int argc, char** argv);

}  // namespace qv::docdbcontrolcheck

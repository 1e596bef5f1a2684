// The agent's start-up after option processing, its concurrent tasks and the
// shutdown clean-up. Start-up runs on the main task in a fixed order:
//
//   option processing (configInit), then: all tasks bound to one processor,
//   the API client, the network set-up (exit 4), the configuration fetch
//   (exit 7), the log destination and level;
//   the per-host lock (exit 5); the queues `samples` (400) and events (40)
//   and the one-second ticker; the start line; the start token; the signal
//   handling task; the configuration report; one check-in and the start-up
//   event; the check-in loop, the two collectors and the event reporter; the
//   aggregator sender; then the main task tells the service manager the
//   agent is ready once the sender found a usable aggregator URI, and closes
//   idle API connections for ever.
#pragma once

namespace qv::docdbcontrol {

// Runs the agent; returns only through the exits of its parts.
[[noreturn]] void Run(int argc, char** argv);

}  // namespace qv::docdbcontrol

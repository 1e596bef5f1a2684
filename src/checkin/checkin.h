// The check-in: about once a minute the agent tells the API that it is
// alive, which version and build it runs, since when, and what each of its
// tasks last reported (taskstatus/taskstatus.h). Each agent checks in at its own second of
// the minute (schedule.h). The same module sends the two lifecycle events,
// "Agent Startup" and "Agent Shutdown".
//
// Start-up, on the main task, before any ticker-driven task runs:
//
//   checkin::StartupCheckIn(kAgentName, version, buildVersion, client, hostId);
//   // = Setup + one Send + SendStartupEvent
//   checkin::StartCheckinLoop(*oneSec, apiToken, hostId).Detach();
//
// Shutdown, on the shutdown task:
//
//   checkin::SendShutdownEvent(*client, hostId, message);
//
// Thread-safe. The stored check-in record shares the task-status registry's
// lock, which is held only while the two are copied, never during a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apiclient/endpoints.h"
#include "core/kit/clock.h"
#include "core/kit/queue.h"
#include "core/kit/task.h"
#include "core/polytick/polytick.h"
#include "core/ts/ts.h"

namespace qv::checkin {

// A stream of ticks of the one-second ticker: each element is the instant
// of the tick; end-of-stream when the ticker stops.
using Ticks = polytick::TickQueue;

// Fills the stored check-in record: process ID, version, start time (now),
// the build revision (the part of `build` after its last blank; empty when
// there is none or the last blank is the first character), and remembers the
// client and agent name for every later Send. Call once, before any Send.
void Setup(std::string_view agentName, std::string_view version, std::string_view build,
           std::shared_ptr<apiclient::Client> client);

// One check-in for the host, synchronous. Logs its outcome: "checkin OK",
// or WARN "checkin failed: <error>", or "checkin failed with http status
// <code> <status text>" for an answer other than 200 that is no error.
// No retry. Throws std::logic_error when called before Setup.
void Send(uint64_t hostId);

// Checks in on schedule until the tick stream ends, then returns without a
// final check-in. The first tick always checks in; afterwards a tick earlier
// than the scheduled second is ignored and the first one at or after it
// checks in. The next check-in is scheduled from `clock`'s wall time. With
// `sub` (the subscription of `ticks`), the ticker is told which ticks the
// loop would ignore, so that it is woken only for the ones it checks in on.
void SendLoop(std::string_view apiToken, uint64_t hostId, Ticks& ticks,
              kit::Clock& clock = kit::RealClock(), polytick::Subscriber* sub = nullptr);

// Sends the "Agent Startup" event ("<agent> starting version <version>"),
// synchronous, and logs whether it went. Failures are not retried.
void SendStartupEvent(apiclient::Client& client, uint64_t hostId, std::string_view agentName,
                      std::string_view version);

// Sends the "Agent Shutdown" event with the given message, synchronous.
// Logs "sending shutdown event" first and, on failure, "could not send
// shutdown event: <error>".
void SendShutdownEvent(apiclient::Client& client, uint64_t hostId, std::string_view message);

// Start-up's check-in step: Setup, one Send and SendStartupEvent, in that
// order. Failures are logged; start-up continues.
void StartupCheckIn(std::string_view agentName, std::string_view version, std::string_view build,
                    std::shared_ptr<apiclient::Client> client, uint64_t hostId);

// The check-in loop task: subscribes to the ticker under "SendLoop" on the
// calling task, then starts the task "SendLoop", which runs SendLoop on the
// subscription's ticks and unsubscribes when the stream ends (also when it
// fails). The caller detaches or joins the returned task.
kit::Task StartCheckinLoop(polytick::Ticker& ticker, std::string apiToken, uint64_t hostId);

}  // namespace qv::checkin

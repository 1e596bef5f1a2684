// The event reporter: the agent's general outlet for events. A task reads
// Event records from the agent's events queue and sends each one to the API,
// paced by the one-second ticker, whose end at shutdown also ends the
// reporter.
//
// Start-up (after the other ticker-driven tasks):
//
//   eventreporter::StartEventReporter(*oneSec, client, events).Detach();
//
// The reporter sends one event at a time, in queue order, and never holds a
// lock while it waits or while a request is in flight.
#pragma once

#include <chrono>
#include <memory>

#include "apiclient/endpoints.h"
#include "apiclient/records.h"
#include "core/kit/queue.h"
#include "core/kit/task.h"
#include "core/polytick/polytick.h"

namespace qv::eventreporter {

using Ticks = polytick::TickQueue;  // the one-second ticker's ticks
using Events = kit::Queue<apiclient::Event>;

// Where events leave the agent.
class EventClient {
 public:
  virtual ~EventClient() = default;
  virtual apiclient::Reply Create(apiclient::Event& event) = 0;
};

// The API client's events service as an EventClient. `client` must outlive
// this object; not owned.
class ApiEventClient : public EventClient {
 public:
  explicit ApiEventClient(apiclient::Client& client) : client_(client) {}
  apiclient::Reply Create(apiclient::Event& event) override { return client_.Events.Create(event); }

 private:
  apiclient::Client& client_;
};

// Sends the event once. Logs "created event <uuid>/<start> (<type>)" and
// returns true, or logs WARN "error sending event to API: <error>" and
// returns false.
bool sendEventToAPI(EventClient& client, apiclient::Event event);

// Waits for whichever comes first, an event or a tick; sends each event
// with sendEventToAPI (a failed one is dropped); once the events queue is
// closed and drained waits on the ticks alone; returns when the tick stream
// ends. Events still queued then may be left unsent. With `sub` (the
// subscription of `ticks`) the ticker is told that ticks are discarded while
// the reporter waits, so that only events and the end of the stream wake it.
void ReportEvents(EventClient& client, Events& events, Ticks& ticks,
                  polytick::Subscriber* sub = nullptr);

// The event reporter task: marks the task "SendEvents" as "Started",
// subscribes to the ticker under "SendEvents" on the calling task, then
// starts the task "SendEvents" running ReportEvents; on every way out the
// task unsubscribes and records "Exited" for "SendEvents". `events` must
// live for the life of the process.
kit::Task StartEventReporter(polytick::Ticker& ticker, std::shared_ptr<apiclient::Client> client,
                             Events& events);

}  // namespace qv::eventreporter

/*
 * Reports the agent to the API: a status record now and again, and an event at start-up and
 * shutdown. Setup fills one process-wide record, and Send copies it with the task statuses under
 * their shared lock, then makes the request with the lock released. SendLoop turns ticks into Send
 * calls at the times NextCheckin picks, and StartCheckinLoop runs it on its own task. Setup has to
 * come before the first Send.
 */
#include "checkin/checkin.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "checkin/schedule.h"
#include "core/fmt/fmt.h"
#include "core/polytick/polytick.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "notify/notify.h"
#include "taskstatus/registry.h"

namespace qv::checkin {

namespace {

using taskstatus::internal::statusMux;
using taskstatus::internal::taskStatuses;

// The process-wide check-in state set by Setup. Guarded by statusMux, like
// the task statuses it is sent with.
struct CheckinState {
  // Send refreshes only Ts here; the task list is added to its own copy.
  apiclient::AgentStatus agentStatus;
  // Null until Setup, which is how Send detects a call made too early.
  std::shared_ptr<apiclient::Client> client;
  std::string agentName;
};

// The returned reference is to be used only while statusMux is held.
CheckinState& checkinState() {
  static auto* s = new CheckinState;  // never destroyed: tasks may outlive main
  return *s;
}

apiclient::Event lifecycleEvent(uint64_t hostId, std::string_view type, std::string message) {
  apiclient::Event e;
  e.Start = ts::FromTime(std::chrono::system_clock::now());
  e.UUID = uuid::Rand();
  e.Host = hostId;
  e.Type = std::string(type);
  e.Level = "info";
  e.Message = std::move(message);
  return e;
}

// Unsubscribes on every way out of the task, so that the ticker's shutdown
// handshake completes even when the loop fails.
struct Unsubscriber {
  // Shares ownership, so the subscriber still exists when the destructor calls it.
  std::shared_ptr<polytick::Subscriber> sub;
  ~Unsubscriber() { sub->Unsubscribe(); }
};

}  // namespace

void Setup(std::string_view agentName, std::string_view version, std::string_view build,
           std::shared_ptr<apiclient::Client> client) {
  std::string sha;
  size_t blank = build.rfind(' ');
  // "main 4f2a" gives "4f2a", while a build text without a blank, or with its only blank in front,
  // leaves the revision empty.
  if (blank != std::string_view::npos && blank >= 1) sha = build.substr(blank + 1);
  ts::Ts now = ts::Now();
  kit::MutexLock l(statusMux());
  CheckinState& st = checkinState();
  // Starts from a fresh record, so nothing from an earlier Setup stays behind.
  st.agentStatus = apiclient::AgentStatus{};
  st.agentStatus.Pid = static_cast<int64_t>(::getpid());
  st.agentStatus.Version = std::string(version);
  st.agentStatus.Started = now;
  st.agentStatus.Sha = std::move(sha);
  st.agentStatus.Ts = now;
  st.client = std::move(client);
  st.agentName = std::string(agentName);
}

void Send(uint64_t hostId) {
  apiclient::AgentStatus status;
  std::shared_ptr<apiclient::Client> client;
  std::string agentName;
  {
    // Held only for the copying below: tasks that report their status under this lock must not
    // wait for a network request.
    kit::MutexLock l(statusMux());
    CheckinState& st = checkinState();
    if (!st.client) throw std::logic_error("checkin Send before Setup");
    st.agentStatus.Ts = ts::Now();
    status = st.agentStatus;
    // Present even when empty: the API reads a missing list as null.
    status.Tasks.emplace();
    status.Tasks->reserve(taskStatuses().size());
    for (const auto& [name, t] : taskStatuses()) {
      status.Tasks->push_back(apiclient::AgentTaskStatus{t.name, t.status, t.event, t.ts});
    }
    client = st.client;
    agentName = st.agentName;
  }
  // Read before the call, because status is moved into the request.
  const ts::Ts at = status.Ts;
  apiclient::Reply r = client->Agents.CheckIn(hostId, agentName, std::move(status));
  // A failed call is handled first. An answer other than 200 comes next, and a successful reply
  // without a response object counts as checked in.
  if (!r.status.ok()) {
    log::Warnln("checkin failed:", r.status);
    notify::ApiError("checkin failed: " + r.status.message());
    return;
  }
  if (r.response && r.response->status_code != 200) {
    log::Println("checkin failed with http status", r.response->status_code, r.response->status);
    notify::ApiError("checkin failed with http status " + r.response->status);
    return;
  }
  log::Println("checkin OK");
  // Passes the time stamp sent in the record, not the time the reply came.
  notify::CheckedIn(at);
}

void SendLoop(std::string_view apiToken, uint64_t hostId, Ticks& ticks, kit::Clock& clock,
              polytick::Subscriber* sub) {
  const uint32_t spreadKey = SpreadKey(apiToken, hostId);
  ts::Ts next = 0;
  while (std::optional<std::chrono::system_clock::time_point> tick = ticks.Take()) {
    // Zero means no check-in yet, so the first tick always passes. With next at 130, ticks at 128
    // and 129 are skipped and 130 checks in.
    if (next != 0 && ts::FromTime(*tick) < next) continue;
    Send(hostId);
    // Uses the wall time after Send returns rather than the tick, so a slow request moves the next
    // check-in on instead of leaving one already overdue. A failed check-in is scheduled the same
    // way and waits its normal turn.
    next = NextCheckin(ts::FromTime(clock.Wall()), spreadKey);
    // Saves needless wake-ups; without a subscriber, the comparison at the top of the loop does
    // the skipping alone.
    if (sub) sub->IgnoreTicksBefore(ts::Time(next));
    log::Debugln("\tCheckin done! Go again at", FormatUTC(next));
  }
}

void SendStartupEvent(apiclient::Client& client, uint64_t hostId, std::string_view agentName,
                      std::string_view version) {
  apiclient::Event e = lifecycleEvent(hostId, "Agent Startup",
                                      fmt::Sprintf("%s starting version %s", agentName, version));
  apiclient::Reply r = client.Events.Create(e);
  if (r.status.ok()) {
    log::Println("sent agent startup event to API");
  } else {
    log::Println("could not send agent startup event to API");
  }
}

void SendShutdownEvent(apiclient::Client& client, uint64_t hostId, std::string_view message) {
  log::Println("sending shutdown event");
  apiclient::Event e = lifecycleEvent(hostId, "Agent Shutdown", std::string(message));
  apiclient::Reply r = client.Events.Create(e);
  if (!r.status.ok()) log::Println("could not send shutdown event:", r.status);
}

void StartupCheckIn(std::string_view agentName, std::string_view version, std::string_view build,
                    std::shared_ptr<apiclient::Client> client, uint64_t hostId) {
  // Taken before client is moved from, which leaves the pointer empty. The object lives on in the
  // record filled by Setup, so the reference holds until another Setup replaces it.
  apiclient::Client& c = *client;
  Setup(agentName, version, build, std::move(client));
  Send(hostId);
  SendStartupEvent(c, hostId, agentName, version);
}

kit::Task StartCheckinLoop(polytick::Ticker& ticker, std::string apiToken, uint64_t hostId) {
  std::shared_ptr<polytick::Subscriber> sub = ticker.Subscribe("SendLoop");
  Ticks& ticks = sub->C();
  // Capturing sub keeps the subscription alive for as long as the task uses its tick queue by
  // reference.
  return kit::Task::Start("SendLoop", [sub, &ticks, apiToken = std::move(apiToken), hostId] {
    Unsubscriber unsub{sub};
    SendLoop(apiToken, hostId, ticks, kit::RealClock(), sub.get());
  });
}

}  // namespace qv::checkin

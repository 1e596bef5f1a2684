#include "eventreporter/eventreporter.h"

#include <utility>

#include "core/kit/select.h"
#include "core/polytick/polytick.h"
#include "log/log.h"
#include "taskstatus/taskstatus.h"

namespace qv::eventreporter {

namespace {

constexpr char kTaskName[] = "SendEvents";

// Runs on every way out of the task: leave the ticker (completing its
// shutdown handshake), then record the end of the task.
struct TaskEnd {
  std::shared_ptr<polytick::Subscriber> sub;
  ~TaskEnd() {
    sub->Unsubscribe();
    taskstatus::Update(kTaskName, taskstatus::kExited, "");
  }
};

}  // namespace

bool sendEventToAPI(EventClient& client, apiclient::Event event) {
  apiclient::Reply r = client.Create(event);
  if (!r.status.ok()) {
    log::Warnln("error sending event to API:", r.status);
    return false;
  }
  log::Printf("created event %s/%d (%s)", event.UUID, event.Start, event.Type);
  return true;
}

void ReportEvents(EventClient& client, Events& events, Ticks& ticks, polytick::Subscriber* sub) {
  // While waiting, a tick would be taken and discarded at once; while an
  // event is in flight, ticks queue up (and are dropped) as for any reader.
  auto waiting = [sub](bool idle) {
    if (sub) sub->IgnoreTicksBefore(idle ? polytick::TimePoint::max() : polytick::TimePoint::min());
  };
  bool eventsOpen = true;
  for (;;) {
    waiting(true);
    int ready = eventsOpen ? kit::WaitAny({&ticks, &events}) : kit::WaitAny({&ticks});
    if (ready == 1) {
      if (std::optional<apiclient::Event> e = events.TryTake()) {
        waiting(false);
        sendEventToAPI(client, std::move(*e));
      } else if (events.Drained()) {
        eventsOpen = false;  // closed: wait on the ticks alone from now on
      }
      continue;
    }
    // A tick: nothing to do but notice the end of the stream.
    if (!ticks.TryTake() && ticks.Drained()) return;
  }
}

kit::Task StartEventReporter(polytick::Ticker& ticker, std::shared_ptr<apiclient::Client> client,
                             Events& events) {
  taskstatus::Update(kTaskName, taskstatus::kStarted, "");
  std::shared_ptr<polytick::Subscriber> sub = ticker.Subscribe(kTaskName);
  Ticks& ticks = sub->C();
  return kit::Task::Start(kTaskName, [sub, &ticks, client = std::move(client), &events] {
    TaskEnd end{sub};
    ApiEventClient api(*client);
    ReportEvents(api, events, ticks, sub.get());
  });
}

}  // namespace qv::eventreporter

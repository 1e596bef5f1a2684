/*
 * Runs the event reporter against a local HTTP server and checks what it sends, what it logs and
 * when it ends. Events go in through one queue and ticks through another; the server records each
 * request and answers 201, or 500 for uuids the test has marked as failing. The end of the ticks,
 * not of the events, finishes the reporter, so the tests close the tick queue before joining the
 * task. Results that the task writes after a request has arrived, such as its log lines, are read
 * only after that join.
 */
#include "eventreporter/eventreporter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "core/polytick/polytick.h"
#include "taskstatus/taskstatus.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace qv::eventreporter {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testsupport::Gunzip;
using testsupport::LogCapture;

// Leaves Group unset, which the test of the default group relies on.
apiclient::Event event(std::string uuid, ts::Ts start, std::string type) {
  apiclient::Event e;
  e.UUID = std::move(uuid);
  e.Start = start;
  e.Type = std::move(type);
  e.Host = 42;
  e.Level = "info";
  return e;
}

// Polls every 2 ms for up to 10 s. The predicate runs many times on the calling thread, so it must
// not consume what it looks at.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A local API whose answer to each event is chosen by its uuid.
class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest()
      : server_([this](const ReceivedRequest& r) {
          // A body without a uuid gives "", which gets a 201 unless a test marks "" as failing.
          std::string uuid = json::parse(Gunzip(r.body)).value("uuid", "");
          std::lock_guard<std::mutex> l(mu_);
          if (failing_.count(uuid) != 0) {
            return HttpTestServer::Response(500, "Internal Server Error", "");
          }
          return HttpTestServer::Response(201, "Created", "");
        }) {}

  // Replaces the whole set rather than adding to it, under the lock that the server's handler
  // takes.
  void fail(std::set<std::string> uuids) {
    std::lock_guard<std::mutex> l(mu_);
    failing_ = std::move(uuids);
  }

  // The uuids of the events the API received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    for (const ReceivedRequest& r : server_.requests()) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.target, "/api/v2/events");
      out.push_back(json::parse(Gunzip(r.body)).value("uuid", "?"));
    }
    return out;
  }

  // Runs ReportEvents on its own task, like the agent does.
  void start() {
    task_ = kit::Task::Start("SendEvents", [this] { ReportEvents(apiEvents_, events_, ticks_); });
  }
  // The reporter has ended (joins).
  void join() { task_.Join(); }

  // The order of the members matters. The handler uses mu_ and failing_, so they are built before
  // server_ and destroyed after it; client_ needs the server's url, and apiEvents_ refers to the
  // client. The task comes after the queues it reads, so it is destroyed before them.
  std::mutex mu_;
  std::set<std::string> failing_;  // guarded by mu_
  HttpTestServer server_;
  std::shared_ptr<apiclient::Client> client_ = [this] {
    apiclient::SetBaseURI(server_.url() + "/api");
    auto c = apiclient::NewClient("token");
    c->SetTimeout(10000ms);
    return c;
  }();
  ApiEventClient apiEvents_{*client_};
  Events events_{40};
  Ticks ticks_{1};
  kit::Task task_;
  LogCapture log_;
};

TEST_F(ReporterTest, SendsQueuedEventsOnceEachInOrderAndDropsFailedOnes) {
  // Set before the reporter starts, so that "b" is refused on its first and only attempt.
  fail({"b"});
  ASSERT_TRUE(events_.Put(event("a", 1800000001, "Agent Startup")));
  ASSERT_TRUE(events_.Put(event("b", 1800000002, "Disk Full")));
  ASSERT_TRUE(events_.Put(event("c", 1800000003, "Agent Shutdown")));
  start();
  // Counts arrivals, not successes: the refused "b" is one of the three.
  ASSERT_TRUE(eventually([&] { return received().size() == 3; }));
  // Ticks keep coming; nothing is sent again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ticks_.Put(std::chrono::system_clock::now()));
    // An empty queue shows that the reporter took this tick before the next one is put.
    ASSERT_TRUE(eventually([&] { return ticks_.Size() == 0; }));
  }
  ticks_.Close();
  // The third request can arrive before the reporter has logged its outcome, so the logs are
  // complete only after the join.
  join();
  EXPECT_EQ(received(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log_.at("INFO"),
            (std::vector<std::string>{"created event a/1800000001 (Agent Startup)",
                                      "created event c/1800000003 (Agent Shutdown)"}));
  auto warns = log_.at("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(std::regex_match(warns[0], std::regex("error sending event to API: .*500.*")))
      << warns[0];
}

TEST_F(ReporterTest, FillsTheGroupOfEventsWithoutOne) {
  apiclient::Event e = event("g", 1800000001, "Custom");
  ASSERT_TRUE(events_.Put(e));
  e.UUID = "h";
  e.Group = "custom-group";
  ASSERT_TRUE(events_.Put(e));
  start();
  ASSERT_TRUE(eventually([&] { return received().size() == 2; }));
  ticks_.Close();
  join();
  auto reqs = server_.requests();
  // A missing group is filled in as "system" on the way out, while one that is already set is
  // kept.
  EXPECT_EQ(json::parse(Gunzip(reqs[0].body))["group"], "system");
  EXPECT_EQ(json::parse(Gunzip(reqs[1].body))["group"], "custom-group");
}

TEST_F(ReporterTest, ClosedEventsQueueDoesNotEndTheReporter) {
  start();
  events_.Close();
  // Still reading ticks long after the events queue closed.
  for (int i = 0; i < 5; ++i) {
    // Each tick has to be taken although the events queue is closed; a reporter that ended with
    // that queue would leave the first one unread.
    ASSERT_TRUE(ticks_.Put(std::chrono::system_clock::now()));
    ASSERT_TRUE(eventually([&] { return ticks_.Size() == 0; }));
  }
  EXPECT_TRUE(task_.Joinable());
  ticks_.Close();
  join();
  EXPECT_TRUE(server_.requests().empty()) << "no events, no API calls";
}

TEST_F(ReporterTest, EventsPutAfterTheStartAreSentAndTheEndOfTicksEndsIt) {
  start();
  ASSERT_TRUE(ticks_.Put(std::chrono::system_clock::now()));
  // No tick follows this event, so it must go out even if the reporter has already taken the one
  // above.
  ASSERT_TRUE(events_.Put(event("late", 1800000009, "Agent Startup")));
  ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
  ticks_.Close();
  join();
  EXPECT_EQ(received(), std::vector<std::string>{"late"});
}

TEST_F(ReporterTest, SendEventToAPIReportsTheOutcome) {
  fail({"bad"});
  // Called directly on the test's thread, so the outcome and the log lines are there as soon as it
  // returns, with no join.
  EXPECT_TRUE(sendEventToAPI(apiEvents_, event("good", 7, "T")));
  EXPECT_FALSE(sendEventToAPI(apiEvents_, event("bad", 8, "T")));
  EXPECT_EQ(received(), (std::vector<std::string>{"good", "bad"}));
  EXPECT_EQ(log_.at("INFO"), std::vector<std::string>{"created event good/7 (T)"});
  EXPECT_EQ(log_.at("WARN").size(), 1u);
}

TEST_F(ReporterTest, ReporterTaskRecordsItsStatusAndLeavesTheTicker) {
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  kit::Task t = StartEventReporter(*ticker, client_, events_);
  // Neither check waits: the status and the subscription must be in place by the time
  // StartEventReporter returns.
  EXPECT_EQ(taskstatus::GetStatus("SendEvents"), "Started");
  EXPECT_TRUE(ticker->IsSubscribed("SendEvents"));
  ASSERT_TRUE(events_.Put(event("via-task", 1800000005, "Agent Startup")));
  ASSERT_TRUE(eventually([&] { return received().size() == 1; }));
  ticker->Tick(std::chrono::system_clock::now());
  // Ends the tick stream, which lets the task finish; without it the join below would wait
  // forever.
  ticker->Stop();
  t.Join();
  EXPECT_FALSE(ticker->IsSubscribed("SendEvents"));
  // Fires once the ticker is stopped and its last subscriber has left, so it confirms that the
  // task unsubscribed before it ended.
  EXPECT_TRUE(ticker->FinishCh().Fired());
  EXPECT_EQ(taskstatus::GetStatus("SendEvents"), "ExitedOK");
}

}  // namespace
}  // namespace qv::eventreporter

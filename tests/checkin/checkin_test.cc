/*
 * Runs the agent's check-in and event code against a local HTTP server and compares both what is
 * sent and what is logged. The fixture points the API client at that server, which gives each
 * request the current answer and keeps it for the test to unpack. Setup must come before Send or
 * SendLoop, which are not handed a client and work from what Setup stored. Two of the loop tests
 * queue their ticks beforehand and set a manual clock from inside the request handler, so the
 * schedule can be checked to the second without waiting.
 */
#include "checkin/checkin.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/polytick/polytick.h"
#include "taskstatus/taskstatus.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace qv::checkin {
namespace {

using nlohmann::json;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testsupport::Gunzip;
using testsupport::LogCapture;

constexpr char kAgent[] = "qv-docdb-control";
// The check-in schedule depends on the token and the host, so changing either one moves the
// seconds expected in the loop tests.
constexpr char kToken[] = "secret-token";
// Larger than 32 bits can hold, so an id narrowed on its way would show in the request path and in
// the events.
constexpr uint64_t kHost = 1234567890123;

std::chrono::system_clock::time_point at(ts::Ts t) { return ts::Time(t); }

// A local API: answers every request with `answer` and keeps them all.
class ApiFixture : public ::testing::Test {
 protected:
  ApiFixture()
      : server_([this](const ReceivedRequest&) {
          std::lock_guard<std::mutex> l(mu_);
          // Runs with mu_ held, and the mutex is not recursive: a callback that calls answer() or
          // onRequest() would deadlock.
          if (onRequest_) onRequest_();
          return answer_;
        }) {
    // The base address is set for the whole program and not for one client, so each fixture has to
    // point it at its own server.
    apiclient::SetBaseURI(server_.url() + "/api");
    client_ = apiclient::NewClient(kToken);
    client_->SetTimeout(std::chrono::milliseconds(10000));
  }
  // Takes the complete raw response, status line included, and uses it for each request from now
  // on until it is replaced.
  void answer(std::string raw) {
    std::lock_guard<std::mutex> l(mu_);
    answer_ = std::move(raw);
  }
  // Runs `f` for every request, before it is answered.
  void onRequest(std::function<void()> f) {
    std::lock_guard<std::mutex> l(mu_);
    onRequest_ = std::move(f);
  }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  json body(const ReceivedRequest& r) const { return json::parse(Gunzip(r.body)); }

  // Guards answer_ and onRequest_, which the test sets while the server's handler may be reading
  // them. These three members stand before server_ because the handler uses them: they are built
  // before the server starts and destroyed after it is gone.
  std::mutex mu_;
  std::string answer_ = HttpTestServer::Response(200, "OK", "");
  std::function<void()> onRequest_;
  HttpTestServer server_;
  std::shared_ptr<apiclient::Client> client_;
  LogCapture log_;
};

using CheckinTest = ApiFixture;

// The only test in this program that registers tasks: the registry starts
// empty here.
TEST_F(CheckinTest, BodyCarriesTheAgentRecordAndEveryTaskStatus) {
  ts::Ts before = ts::Now();
  checkin::Setup(kAgent, "1.8.284", "qv-docdb-control 1.8.284 built 0a1b2c3", client_);
  Send(kHost);
  ASSERT_EQ(requests().size(), 1u);
  ReceivedRequest r = requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v2/hosts/1234567890123/agents/qv-docdb-control/checkin");
  // Checked as text, because json::parse sorts the members by name and would hide their order. It
  // also shows that the empty list is written as `[]`.
  EXPECT_TRUE(std::regex_match(
      Gunzip(r.body),
      std::regex(
          R"(\{"pid":\d+,"version":"1\.8\.284","started":\d+,"sha":"0a1b2c3","ts":\d+,"tasks":\[\]\})")))
      << Gunzip(r.body);
  json b = body(r);
  EXPECT_EQ(b["pid"], ::getpid());
  EXPECT_EQ(b["version"], "1.8.284");
  EXPECT_EQ(b["sha"], "0a1b2c3");
  EXPECT_GE(b["started"].get<uint32_t>(), before);
  EXPECT_LE(b["started"].get<uint32_t>(), b["ts"].get<uint32_t>());
  ASSERT_TRUE(b["tasks"].is_array()) << "no task: an empty list, not null: " << b.dump();
  EXPECT_TRUE(b["tasks"].empty());
  EXPECT_EQ(log_.at("INFO"), std::vector<std::string>{"checkin OK"});

  // The registry belongs to the whole program, so these two tasks stay in it and appear in the
  // bodies of later check-ins.
  taskstatus::Update("GetApiTraffic", "OK", "");
  taskstatus::Update("SendEvents", "Warn", "slow");
  Send(kHost);
  ASSERT_EQ(requests().size(), 2u);
  json tasks = body(requests()[1])["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  // The order of the tasks in the list is not part of what is checked, so they are looked up by
  // name.
  std::map<std::string, json> byName;
  for (const json& t : tasks) byName[t["name"]] = t;
  EXPECT_EQ(byName["SendEvents"]["status"], "Warn");
  EXPECT_EQ(byName["SendEvents"]["event"], "slow");
  EXPECT_EQ(byName["GetApiTraffic"]["status"], "OK");
  EXPECT_GE(byName["GetApiTraffic"]["ts"].get<uint32_t>(), before);
  // Members in record order.
  EXPECT_TRUE(std::regex_search(
      Gunzip(requests()[1].body),
      std::regex(R"(\{"name":"SendEvents","status":"Warn","event":"slow","ts":\d+\})")));
}

TEST_F(CheckinTest, ShaIsTheTextAfterTheLastBlank) {
  struct Case {
    const char* build;
    const char* sha;
  };
  const Case cases[] = {
      {"qv-docdb-control 1.8.284 abc123", "abc123"},
      {"a b", "b"},
      {"abc123", ""},   // no blank
      {" abc123", ""},  // the last blank is the first character
      {"", ""},
      {"rev ", ""},  // nothing after the blank
  };
  // Setup runs again for each row and replaces the build text of the row before; back() is the
  // request that this row sent.
  for (const Case& c : cases) {
    checkin::Setup(kAgent, "1.8.284", c.build, client_);
    Send(kHost);
    EXPECT_EQ(body(requests().back())["sha"], c.sha) << "build " << c.build;
  }
}

TEST_F(CheckinTest, OutcomeIsLogged) {
  struct Case {
    std::string answer;
    const char* level;
    std::string line;  // a regular expression
  };
  // Of these answers 200 alone counts as a success. Other 2xx codes are reported at INFO, where
  // the code appears twice because the status text after it begins with the code as well. 4xx and
  // 5xx come back as errors and are logged at WARN.
  const Case cases[] = {
      {HttpTestServer::Response(200, "OK", ""), "INFO", "checkin OK"},
      {HttpTestServer::Response(204, "No Content", ""), "INFO",
       "checkin failed with http status 204 204 No Content"},
      {HttpTestServer::Response(202, "Accepted", "{}"), "INFO",
       "checkin failed with http status 202 202 Accepted"},
      {HttpTestServer::Response(500, "Internal Server Error", "oops"), "WARN",
       "checkin failed: .*500 Internal Server Error.*"},
      {HttpTestServer::Response(404, "Not Found", ""), "WARN", "checkin failed: .*404.*"},
  };
  checkin::Setup(kAgent, "1.8.284", "b r", client_);
  for (const Case& c : cases) {
    answer(c.answer);
    // Drops the lines of the row before, so that the count below is for this check-in alone.
    log_.clear();
    Send(kHost);
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u) << c.line;
    // regex_match has to cover the whole line, level included, so nothing may follow the expected
    // text unless the row allows it with `.*`.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string(c.level) + " " + c.line)))
        << lines[0];
  }
}

TEST(CheckinNoServer, TransportFailureIsAWarning) {
  LogCapture log;
  int port;
  {
    // The server lives just long enough to be given a port. It is destroyed at the end of the
    // block, so the request below goes to a port on which this test no longer listens.
    HttpTestServer gone([](const ReceivedRequest&) { return std::string(); });
    port = gone.port();
  }
  apiclient::SetBaseURI("http://127.0.0.1:" + std::to_string(port) + "/api");
  checkin::Setup(kAgent, "1.8.284", "b r", apiclient::NewClient(kToken));
  Send(kHost);
  auto warns = log.at("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("checkin failed: ", 0), 0u) << warns[0];
  EXPECT_TRUE(log.at("INFO").empty());
}

using SendLoopTest = ApiFixture;

TEST_F(SendLoopTest, IgnoresTicksBeforeTheScheduledSecondAndStopsWithTheStream) {
  checkin::Setup(kAgent, "1.8.284", "b r", client_);
  // Check-ins end at these seconds; for this token and host the check-in
  // after 1800000001 is due at 1800000067, after 1800000067 at 1800000132.
  std::vector<ts::Ts> finished = {1800000001, 1800000067};
  size_t calls = 0;
  kit::ManualClock clock;
  // Moves the clock while the check-in is under way, so the loop finds that the first one ended at
  // finished[0] and the second at finished[1]. A third request would run past the list, and `at`
  // throws there. The lambda holds references to locals, so no request may arrive after the test
  // body has ended.
  onRequest([&] { clock.SetWall(at(finished.at(calls++))); });
  Ticks ticks(16);
  // The first tick checks in at once and the next is due at 1800000067, so 1800000002 and
  // 1800000066 pass unused. The tick at 1800000067 checks in again and moves the due time to
  // 1800000132, which leaves 1800000068 and 1800000131 too early.
  for (ts::Ts t : {1800000001u, 1800000002u, 1800000066u, 1800000067u, 1800000068u, 1800000131u}) {
    ASSERT_TRUE(ticks.Put(at(t)));
  }
  // The ticks already queued are still delivered; after them the loop sees the end of the stream
  // and returns. Without this the call below would wait for more.
  ticks.Close();
  SendLoop(kToken, kHost, ticks, clock);
  EXPECT_EQ(requests().size(), 2u) << "first tick, then the tick at 1800000067; none at the end";
  EXPECT_EQ(log_.at("DEBUG"), (std::vector<std::string>{
                                  "\tCheckin done! Go again at 2027-01-15 08:01:07 +0000 UTC",
                                  "\tCheckin done! Go again at 2027-01-15 08:02:12 +0000 UTC",
                              }));
  EXPECT_EQ(log_.at("INFO"), (std::vector<std::string>{"checkin OK", "checkin OK"}));
}

TEST_F(SendLoopTest, FirstTickChecksInWhateverItsTime) {
  checkin::Setup(kAgent, "1.8.284", "b r", client_);
  Ticks ticks(4);
  ASSERT_TRUE(ticks.Put(at(5)));  // long before any schedule
  ticks.Close();
  // Closing the stream beforehand lets this call return, so one request means that the single tick
  // was used and that the end of the stream sent nothing.
  SendLoop(kToken, kHost, ticks);
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(SendLoopTest, CheckInEndingOnAWholeMinuteWithOffsetZeroIsDueAtOnce) {
  checkin::Setup(kAgent, "1.8.284", "b r", client_);
  // For host 129 the pick of the minute starting at 1800000000 is its first
  // second, so a check-in ending exactly then is due again at the next tick.
  std::vector<ts::Ts> finished = {1800000000, 1800000001};
  size_t calls = 0;
  kit::ManualClock clock;
  onRequest([&] { clock.SetWall(at(finished.at(calls++))); });
  Ticks ticks(8);
  // The first check-in ends at 1800000000, a whole minute, and is due again at that same second,
  // so the tick at 1800000001 already sends. That one ends past the minute and is due in the next,
  // at 1800000089; the tick at 1800000088 is one second early.
  for (ts::Ts t : {1800000000u, 1800000001u, 1800000002u, 1800000088u})
    ASSERT_TRUE(ticks.Put(at(t)));
  ticks.Close();
  SendLoop(kToken, 129, ticks, clock);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(log_.at("DEBUG"), (std::vector<std::string>{
                                  "\tCheckin done! Go again at 2027-01-15 08:00:00 +0000 UTC",
                                  "\tCheckin done! Go again at 2027-01-15 08:01:29 +0000 UTC",
                              }));
}

TEST_F(SendLoopTest, LoopTaskUnsubscribesWhenTheTickerStops) {
  checkin::Setup(kAgent, "1.8.284", "b r", client_);
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  kit::Task loop = StartCheckinLoop(*ticker, kToken, kHost);
  // The subscription is in place when StartCheckinLoop returns, so the tick that follows cannot be
  // missed.
  EXPECT_TRUE(ticker->IsSubscribed("SendLoop"));
  ticker->Tick(std::chrono::system_clock::now());
  // The loop runs beside the test, so the request arrives some time after the tick. The deadline
  // keeps a loop that never sends from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(requests().size(), 1u);
  // Has to come before Join: the loop ends when the ticker's stream does, and joining first would
  // wait for ever. The subscription is checked after Join, when the task has surely finished.
  ticker->Stop();
  loop.Join();
  EXPECT_FALSE(ticker->IsSubscribed("SendLoop"));
  EXPECT_TRUE(ticker->FinishCh().Fired());
  EXPECT_EQ(requests().size(), 1u);
}

using EventsTest = ApiFixture;

// Builds the expected event as text, so that the order of the members and the difference between
// the text "0" and the number 0 count as well. The start time and the uuid differ from event to
// event and are copied from the received one; the tests for them are made separately.
std::string lifecycleJson(const json& got, const char* type, const char* message) {
  return std::string(R"({"start":)") + std::to_string(got["start"].get<uint32_t>()) +
         R"(,"uuid":")" + got["uuid"].get<std::string>() + R"(","host":1234567890123,"type":")" +
         type + R"(","group":"system","metric":"","duration":0,"level":"info","score":0,)" +
         R"("digest":"0","message":")" + message + R"(","meta":""})";
}

TEST_F(EventsTest, StartupEventHasExactlyTheLifecycleFields) {
  ts::Ts before = ts::Now();
  SendStartupEvent(*client_, kHost, kAgent, "1.8.284");
  ASSERT_EQ(requests().size(), 1u);
  ReceivedRequest r = requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v2/events");
  std::string text = Gunzip(r.body);
  json got = json::parse(text);
  EXPECT_EQ(text, lifecycleJson(got, "Agent Startup", "qv-docdb-control starting version 1.8.284"));
  // 32 lower-case hexadecimal digits, without the dashes of the usual form.
  EXPECT_TRUE(std::regex_match(got["uuid"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_GE(got["start"].get<uint32_t>(), before);
  EXPECT_LE(got["start"].get<uint32_t>(), ts::Now());
  EXPECT_EQ(log_.at("INFO"), std::vector<std::string>{"sent agent startup event to API"});

  SendStartupEvent(*client_, kHost, kAgent, "1.8.284");
  EXPECT_NE(json::parse(Gunzip(requests()[1].body))["uuid"], got["uuid"]) << "a fresh id each time";
}

TEST_F(EventsTest, ShutdownEventCarriesTheGivenMessage) {
  const char* msg = "qv-docdb-control 1.8.284 stopped: signal received (terminated)";
  SendShutdownEvent(*client_, kHost, msg);
  ASSERT_EQ(requests().size(), 1u);
  std::string text = Gunzip(requests()[0].body);
  EXPECT_EQ(text, lifecycleJson(json::parse(text), "Agent Shutdown", msg));
  // This line announces the attempt; when the event is delivered nothing more is logged.
  EXPECT_EQ(log_.at("INFO"), std::vector<std::string>{"sending shutdown event"});
}

TEST_F(EventsTest, FailedEventsAreLoggedAndNotRetried) {
  answer(HttpTestServer::Response(503, "Service Unavailable", ""));
  SendStartupEvent(*client_, kHost, kAgent, "1.8.284");
  SendShutdownEvent(*client_, kHost, "bye");
  // Two calls and two requests: a 503 does not lead to a second attempt.
  EXPECT_EQ(requests().size(), 2u);
  auto info = log_.at("INFO");
  // Failures of events are logged at INFO, unlike those of check-ins. The startup event logs its
  // outcome alone, without the reason; the shutdown event logs one line before sending and
  // another, with the reason, when it fails.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0], "could not send agent startup event to API");
  EXPECT_EQ(info[1], "sending shutdown event");
  EXPECT_TRUE(std::regex_match(info[2], std::regex("could not send shutdown event: .*503.*")))
      << info[2];
}

TEST_F(EventsTest, StartupCheckInIsSetupThenOneCheckInThenTheStartupEvent) {
  StartupCheckIn(kAgent, "1.8.284", "x y", client_, kHost);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v2/hosts/1234567890123/agents/qv-docdb-control/checkin");
  // The last word of the build text "x y" shows that Setup had run before the check-in was sent.
  EXPECT_EQ(body(reqs[0])["sha"], "y");
  EXPECT_EQ(reqs[1].target, "/api/v2/events");
  EXPECT_EQ(log_.at("INFO"),
            (std::vector<std::string>{"checkin OK", "sent agent startup event to API"}));
}

}  // namespace
}  // namespace qv::checkin

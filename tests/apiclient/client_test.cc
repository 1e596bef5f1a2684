// The API client against a real HTTP server on loopback: what goes on the
// wire for every operation, dry-run muting, traffic counters, how answers
// (good, odd and hostile) are turned into outcomes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/endpoints.h"
#include "apiclient/records.h"
#include "apiclient/startup.h"
#include "core/codec/bytes.h"
#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace qv::apiclient {
namespace {

using qv::testing::HttpTestServer;
using qv::testing::ReceivedRequest;
using qv::testing::TcpTestServer;
using testsupport::Gunzip;

constexpr char kAgent[] = "qv-docdb-control";

std::string ok(std::string_view body = "") { return HttpTestServer::Response(200, "OK", body); }

// Collects the client's warnings.
class RecordingLogger : public Logger {
 public:
  void Warn(const std::string& message) override {
    kit::MutexLock l(mu_);
    lines_.push_back(message);
  }
  std::vector<std::string> lines() {
    kit::MutexLock l(mu_);
    return lines_;
  }

 private:
  kit::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : server_([](const ReceivedRequest&) { return ok(); }) {
    SetBaseURI(server_.url() + "/api");
    client_ = NewClient("tok-1");
    client_->SetLog(log_);
  }

  // The requests the server received since the last call.
  std::vector<ReceivedRequest> newRequests() {
    std::vector<ReceivedRequest> all = server_.requests();
    std::vector<ReceivedRequest> out(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  HttpTestServer server_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  size_t seen_ = 0;
};

TEST_F(ClientTest, EveryOperationSendsItsMethodPathHeadersAndBody) {
  AgentStatus st;
  st.Pid = 77;
  st.Version = "1.8.284";
  st.Started = 1700000000;
  st.Sha = "0123456789abcdef0123456789abcdef01234567";
  st.Ts = 1700000042;
  st.Tasks = std::vector<AgentTaskStatus>{{"SendLoop", "OK", "", 1700000041}};

  ConfigData cfg;
  cfg.Elems["log-type"] = ConfigElem{"stderr", "cmdline", false};

  Event ev;
  ev.Start = 1700000050;
  ev.UUID = "feedbeef";
  ev.Host = 7;
  ev.Type = "Agent Shutdown";
  ev.Level = "info";
  ev.Message = "stopping";

  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string method, target, json;
  };
  const std::string base = std::string("/api/v2/hosts/7/agents/") + kAgent;
  const Case cases[] = {
      {"CheckIn", [&] { return client_->Agents.CheckIn(7, kAgent, st).status; }, "POST",
       base + "/checkin",
       R"({"pid":77,"version":"1.8.284","started":1700000000,"sha":"0123456789abcdef0123456789abcdef01234567",)"
       R"("ts":1700000042,"tasks":[{"name":"SendLoop","status":"OK","event":"","ts":1700000041}]})"},
      {"GetConfig", [&] { return client_->Agents.GetConfig(7, kAgent).status; }, "GET",
       base + "/config", "{}"},
      {"ReportConfig", [&] { return client_->Agents.ReportConfig(7, kAgent, cfg).status; }, "PUT",
       base + "/config/current?version=1",
       R"({"Elems":{"log-type":{"value":"stderr","source":"cmdline"}}})"},
      {"SendProfile",
       [&] {
         return client_->Agents
             .SendProfile(7, kAgent, "cpu", std::string("\x1f\x8b\x08\x00pprof", 9))
             .status;
       },
       "POST", base + "/profiles/cpu", R"("H4sIAHBwcm9m")"},
      {"Create", [&] { return client_->Events.Create(ev).status; }, "POST", "/api/v2/events",
       R"({"start":1700000050,"uuid":"feedbeef","host":7,"type":"Agent Shutdown","group":"system","metric":"",)"
       R"("duration":0,"level":"info","score":0,"digest":"0","message":"stopping","meta":""})"},
  };
  uint64_t hosts_bytes = 0, events_bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_TRUE(s.ok()) << s.message();
    std::vector<ReceivedRequest> got = newRequests();
    ASSERT_EQ(got.size(), 1u);
    const ReceivedRequest& r = got[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(Gunzip(r.body), c.json);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(r.Header("Pragma"), "no-cache");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.Header("User-Agent"), "nimbrel-api-client/v0.2.4");
    (c.target == "/api/v2/events" ? events_bytes : hosts_bytes) += r.body.size();
  }
  const Stats want{
      5, hosts_bytes + events_bytes, {{"events", events_bytes}, {"hosts", hosts_bytes}}};
  EXPECT_EQ(client_->GetStats(), want);
}

TEST_F(ClientTest, DryRunMutesWritesOnly) {
  client_->SetReadOnly(true);
  struct Case {
    const char* method;
    bool muted;
  };
  const Case cases[] = {{"POST", true}, {"PUT", true},   {"DELETE", true}, {"PATCH", true},
                        {"GET", false}, {"HEAD", false}, {"post", false},  {"Put", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    server_.SetHandler(
        [](const ReceivedRequest&) { return HttpTestServer::Response(404, "Not Found", ""); });
    const Stats before = client_->GetStats();
    Reply r = client_->makeRequest(c.method, "/hosts/7", {}, Body::Json(std::string("{}")));
    std::vector<ReceivedRequest> got = newRequests();
    if (c.muted) {
      EXPECT_TRUE(r.status.ok());
      ASSERT_TRUE(r.response);
      EXPECT_EQ(r.response->status_code, 200);
      EXPECT_EQ(r.response->status, "200 OK");
      EXPECT_TRUE(r.response->headers.empty());
      EXPECT_TRUE(r.response->body.empty());
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(client_->GetStats(), before);
    } else {
      EXPECT_FALSE(r.status.ok());
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].method, c.method);
      EXPECT_EQ(client_->GetStats().requests, before.requests + 1);
    }
  }
  // The operations that write are muted as a whole; GetConfig is a read.
  Event ev;
  EXPECT_TRUE(client_->Events.Create(ev).status.ok());
  EXPECT_TRUE(client_->Agents.CheckIn(7, kAgent, AgentStatus{}).status.ok());
  EXPECT_TRUE(newRequests().empty());
  (void)client_->Agents.GetConfig(7, kAgent);
  EXPECT_EQ(newRequests().size(), 1u);
}

TEST_F(ClientTest, BodiesAndCountingKeys) {
  // No body: still a JSON content type, nothing compressed, nothing counted
  // but the request itself.
  Reply r = client_->makeRequest("GET", "/ping", {}, Body());
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  std::vector<ReceivedRequest> got = newRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/api/v2/ping");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Encoding"), "");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(client_->GetStats(), (Stats{1, 0, {}}));

  // Query parameters follow the path.
  ASSERT_TRUE(client_->makeRequest("GET", "/q", {{"b", "x y"}, {"a", "1"}}, Body()).status.ok());
  EXPECT_EQ(newRequests().at(0).target, "/api/v2/q?a=1&b=x+y");

  // A stream that is not compressed goes as it is and counts its length.
  Stream raw{"abc", "text/plain", "identity", false};
  ASSERT_TRUE(client_->makeRequest("POST", "/raw/1", {}, Body::FromStream(raw)).status.ok());
  got = newRequests();
  EXPECT_EQ(got.at(0).body, "abc");
  EXPECT_EQ(got.at(0).Header("Content-Type"), "text/plain");
  EXPECT_EQ(got.at(0).Header("Content-Encoding"), "identity");
  EXPECT_EQ(client_->GetStats().bytes_by_segment.at("raw"), 3u);

  struct Case {
    const char* path;
    const char* key;
  };
  const Case cases[] = {{"/", "_"},
                        {"x", "_"},
                        {"//x", "_"},
                        {"/hosts/7/agents/x/checkin", "hosts"},
                        {"/events", "events"},
                        {"/hosts", "hosts"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Stats before = client_->GetStats();
    ASSERT_TRUE(
        client_->makeRequest("POST", c.path, {}, Body::Json(std::string("{}"))).status.ok());
    got = newRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Gunzip(got[0].body), "{}");
    const Stats after = client_->GetStats();
    EXPECT_EQ(after.requests, before.requests + 1);
    EXPECT_EQ(after.bytes, before.bytes + got[0].body.size());
    const uint64_t had =
        before.bytes_by_segment.count(c.key) ? before.bytes_by_segment.at(c.key) : 0;
    EXPECT_EQ(after.bytes_by_segment.at(c.key), had + got[0].body.size());
  }
}

// What a raw answer makes of one request with a result destination.
struct AnswerCase {
  const char* name;
  std::string raw;  // the whole response
  bool want_ok;
  std::string error_has;     // part of the error text
  int want_code;             // 0: no response
  const char* want_decoded;  // dump of the decoded value, nullptr: not decoded
};

TEST_F(ClientTest, AnswersToARequestThatWantsAResult) {
  std::string gz = *codec::Gzip(R"({"k":"v"})");
  std::string long_text = "\"" + std::string(2 << 20, 'a') + "\"";
  const AnswerCase cases[] = {
      {"204 no body", "HTTP/1.1 204 No Content\r\n\r\n", true, "", 204, nullptr},
      {"unknown length, empty", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true, "", 200,
       nullptr},
      {"unknown length, JSON", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"a\":\"b\"}", true,
       "", 200, R"({"a":"b"})"},
      {"chunked JSON",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\n{\"a\"\r\n5\r\n:\"b\"}\r\n0\r\n\r\n",
       true, "", 200, R"({"a":"b"})"},
      {"declared 0", ok(), true, "", 200, nullptr},
      {"declared 10, nothing came",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n", false, "EOF", 200,
       nullptr},
      {"declared 10, cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n{\"a", false, "EOF", 200,
       nullptr},
      {"declared, blanks only", ok("   "), false, "EOF", 200, nullptr},
      {"500 with JSON",
       HttpTestServer::Response(500, "Internal Server Error", R"({"error":"boom"})"), false,
       "HTTP Status Code: 500 Internal Server Error [sending ", 500, R"({"error":"boom"})"},
      {"404 empty", HttpTestServer::Response(404, "Not Found", ""), false,
       "HTTP Status Code: 404 Not Found", 404, nullptr},
      {"503 not JSON", HttpTestServer::Response(503, "Service Unavailable", "<html>down</html>"),
       false, "HTTP Status Code: 503 Service Unavailable", 503, nullptr},
      {"not JSON", ok("<html>hi</html>"), false, "parse error", 200, nullptr},
      {"JSON and trailing junk", ok(R"({"a":"b"} junk)"), true, "", 200, R"({"a":"b"})"},
      {"gzip answer", HttpTestServer::Response(200, "OK", gz, {{"Content-Encoding", "gzip"}}), true,
       "", 200, R"({"k":"v"})"},
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + ok("[1]"), true, "", 200, "[1]"},
      {"too large to decode", ok(long_text), false, "answer too large", 200, nullptr},
      {"too deep", ok(std::string(100, '[') + std::string(100, ']')), false, "nested deeper", 200,
       nullptr},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const ReceivedRequest&) { return c.raw; });
    int calls = 0;
    nlohmann::json got;
    const ResultSink sink = [&](const nlohmann::json& j) {
      ++calls;
      got = j;
      return Status();
    };
    const Stats before = client_->GetStats();
    Reply r =
        client_->makeRequest("POST", "/hosts/7", {}, Body::Json(std::string(R"({"q":1})")), &sink);
    EXPECT_EQ(r.status.ok(), c.want_ok) << r.status.message();
    EXPECT_NE(r.status.message().find(c.error_has), std::string::npos) << r.status.message();
    ASSERT_EQ(r.response.has_value(), c.want_code != 0);
    if (r.response) {
      EXPECT_EQ(r.response->status_code, c.want_code);
    }
    if (c.want_decoded) {
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(got.dump(), c.want_decoded);
    } else {
      EXPECT_EQ(calls, 0);
    }
    std::vector<ReceivedRequest> sent = newRequests();
    ASSERT_EQ(sent.size(), 1u);
    const Stats after = client_->GetStats();
    EXPECT_EQ(after.requests, before.requests + 1);
    EXPECT_EQ(after.bytes, before.bytes + sent[0].body.size());
    if (c.want_code == 500) {
      EXPECT_EQ(r.status.message(), "HTTP Status Code: 500 Internal Server Error [sending " +
                                        std::to_string(sent[0].body.size()) + " bytes]");
    }
  }
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(ClientTest, UnexpectedPayloadIsReportedOnce) {
  std::string body = "line one\nline two\r\n";
  while (body.size() < 120) body += "x";
  server_.SetHandler(
      [&](const ReceivedRequest&) { return HttpTestServer::Response(201, "Created", body); });
  Reply r = client_->makeRequest("POST", "/things", {}, Body::Json(std::string("{}")));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.response->status_code, 201);
  EXPECT_EQ(r.response->body, body);
  EXPECT_EQ(log_->lines(),
            (std::vector<std::string>{"POST /things unexpected payload[120] \"line one.line two.." +
                                      std::string(31, 'x') + "\""}));

  // Not when the call failed, when the answer was decoded, or with no logger.
  server_.SetHandler(
      [&](const ReceivedRequest&) { return HttpTestServer::Response(500, "Oops", body); });
  EXPECT_FALSE(client_->makeRequest("POST", "/things", {}, Body()).status.ok());
  server_.SetHandler([&](const ReceivedRequest&) { return ok(R"({"a":"b"})"); });
  EXPECT_TRUE(client_->Agents.GetConfig(1, kAgent).status.ok());
  client_->SetLog(nullptr);
  server_.SetHandler([&](const ReceivedRequest&) { return ok(body); });
  EXPECT_TRUE(client_->makeRequest("POST", "/things", {}, Body()).status.ok());
  EXPECT_EQ(log_->lines().size(), 1u);
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    server_.SetHandler([&](const ReceivedRequest& r) {
      if (r.target.find("elsewhere") != std::string::npos) return ok();
      return HttpTestServer::Response(code, "Moved", "moved", {{"Location", "/elsewhere"}});
    });
    const Stats before = client_->GetStats();
    Reply r = client_->makeRequest("POST", "/hosts/1", {}, Body::Json(std::string("{}")));
    EXPECT_EQ(r.status.message(), "Post \"" + server_.url() + "/elsewhere\": " + kNoRedirects);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status_code, code);
    EXPECT_EQ(newRequests().size(), 1u);
    EXPECT_EQ(client_->GetStats().requests, before.requests + 1);
    EXPECT_GT(client_->GetStats().bytes, before.bytes);
  }
  // Without a Location there is nothing to follow: a plain status error.
  server_.SetHandler(
      [](const ReceivedRequest&) { return HttpTestServer::Response(302, "Found", ""); });
  Reply r = client_->makeRequest("GET", "/x", {}, Body());
  EXPECT_EQ(r.status.message(), "HTTP Status Code: 302 Found [sending 0 bytes]");
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(ClientTest, OddStatusLines) {
  client_->SetTimeout(std::chrono::seconds(2));
  struct Case {
    const char* name;
    std::string raw;
    bool want_ok;
    const char* error_has;
    int want_code;  // 0: no response
  };
  const Case cases[] = {
      {"299", "HTTP/1.1 299 Edge\r\nContent-Length: 0\r\n\r\n", true, "", 299},
      {"300", "HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP Status Code: 300 Multiple Choices [sending ", 300},
      {"304 with a location", "HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n\r\n", false,
       "HTTP Status Code: 304 Not Modified", 304},
      {"418", HttpTestServer::Response(418, "I'm a teapot", "short and stout"), false,
       "HTTP Status Code: 418 I'm a teapot", 418},
      {"600", "HTTP/1.1 600 Weird\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP Status Code: 600 Weird", 600},
      {"not HTTP", "garbage\r\n\r\n", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const ReceivedRequest&) { return c.raw; });
    const Stats before = client_->GetStats();
    Reply r = client_->makeRequest("POST", "/hosts/1", {}, Body::Json(std::string("{}")));
    EXPECT_EQ(r.status.ok(), c.want_ok) << r.status.message();
    EXPECT_NE(r.status.message().find(c.error_has), std::string::npos) << r.status.message();
    ASSERT_EQ(r.response.has_value(), c.want_code != 0);
    if (r.response) {
      EXPECT_EQ(r.response->status_code, c.want_code);
    }
    EXPECT_EQ(client_->GetStats().requests, before.requests + 1);
  }
  // A 101 leaves the exchange in an unknown state: whatever the outcome,
  // the call returns.
  server_.SetHandler([](const ReceivedRequest&) {
    return std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: close\r\n\r\n");
  });
  (void)client_->makeRequest("POST", "/hosts/1", {}, Body::Json(std::string("{}")));
  EXPECT_TRUE(log_->lines().empty());
}

TEST_F(ClientTest, GetConfigAcceptsOnlyAnObjectOfTexts) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string raw;
    bool want_ok;
    std::optional<Map> want;
  };
  const Case cases[] = {
      {"texts", ok(R"({"log-type":"stderr","lock-dir":"/tmp/x"})"), true,
       Map{{"lock-dir", "/tmp/x"}, {"log-type", "stderr"}}},
      {"empty object", ok("{}"), true, Map{}},
      {"declared empty", ok(), true, std::nullopt},
      {"unknown length, no bytes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", true,
       std::nullopt},
      {"null", ok("null"), true, std::nullopt},
      {"number member", ok(R"({"log-level":6})"), false, std::nullopt},
      {"nested object", ok(R"({"a":{"b":"c"}})"), false, std::nullopt},
      {"array", ok(R"(["a","b"])"), false, std::nullopt},
      {"number", ok("42"), false, std::nullopt},
      {"not JSON", ok("log-type=stderr"), false, std::nullopt},
      {"status error with texts",
       HttpTestServer::Response(500, "Internal Server Error", R"({"a":"b"})"), false,
       Map{{"a", "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.SetHandler([&](const ReceivedRequest&) { return c.raw; });
    ConfigReply r = client_->Agents.GetConfig(7, kAgent);
    EXPECT_EQ(r.status.ok(), c.want_ok) << r.status.message();
    EXPECT_EQ(r.config, c.want);
    EXPECT_TRUE(r.response);

    Result<Map> fetched = FetchConfig(*client_, 7, kAgent);
    EXPECT_EQ(fetched.ok(), c.want_ok);
    if (fetched.ok()) {
      EXPECT_EQ(*fetched, c.want.value_or(Map{}));
    }
  }
}

TEST_F(ClientTest, ReportConfigSendsAMaskedCopy) {
  ConfigData d;
  d.Elems["api-token"] = ConfigElem{"tok-1", "cmdline", true};
  d.Elems["proxy-uri"] = ConfigElem{"socks5://bob:hunter2@127.0.0.1:1080", "environ", false};
  d.Elems["secret-key"] = ConfigElem{"k", "", false};
  d.Elems["secret-none"] = ConfigElem{std::nullopt, "", false};
  d.Elems["secret"] = ConfigElem{"plain", "", false};
  d.Elems["host-id"] = ConfigElem{"7", "cmdline", false};
  const ConfigData before = d;
  server_.SetHandler([](const ReceivedRequest&) { return ok(R"({"stored":"yes"})"); });
  Reply r = client_->Agents.ReportConfig(7, kAgent, d);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  std::vector<ReceivedRequest> got = newRequests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      Gunzip(got[0].body),
      R"({"Elems":{"api-token":{"value":"secret","source":"cmdline","sensitive":true},)"
      R"("host-id":{"value":"7","source":"cmdline"},)"
      R"("proxy-uri":{"value":"socks5://bob:xxxxx@127.0.0.1:1080","source":"environ"},)"
      R"("secret":{"value":"plain"},"secret-key":{"value":"secret"},"secret-none":{"value":null}}})");
  EXPECT_EQ(d, before);
  EXPECT_TRUE(log_->lines().empty());

  // The answer is decoded (and dropped): a wrong shape is a failure.
  server_.SetHandler([](const ReceivedRequest&) { return ok("[1,2]"); });
  EXPECT_FALSE(client_->Agents.ReportConfig(7, kAgent, d).status.ok());
}

TEST_F(ClientTest, CreateFillsTheGroupOnlyWhenEmpty) {
  Event e;
  e.Group = "ops";
  ASSERT_TRUE(client_->Events.Create(e).status.ok());
  EXPECT_EQ(e.Group, "ops");
  EXPECT_NE(Gunzip(newRequests().at(0).body).find(R"("group":"ops")"), std::string::npos);
  e.Group = "";
  ASSERT_TRUE(client_->Events.Create(e).status.ok());
  EXPECT_EQ(e.Group, "system");
  EXPECT_NE(Gunzip(newRequests().at(0).body).find(R"("group":"system")"), std::string::npos);
}

TEST_F(ClientTest, FailuresBeforeAndDuringTheSend) {
  // A value that cannot be written: nothing sent, nothing counted.
  Event bad;
  bad.Score = std::numeric_limits<double>::quiet_NaN();
  Stats before = client_->GetStats();
  Reply r = client_->Events.Create(bad);
  EXPECT_EQ(r.status.message(), "json: unsupported value: NaN");
  EXPECT_FALSE(r.response);
  EXPECT_EQ(client_->GetStats(), before);

  // A URL that cannot be made a request, whichever layer notices:
  // nothing sent, nothing counted, not even the body's bytes.
  struct BadBase {
    const char* base;
    std::string error;
  };
  for (const BadBase& c : {
           BadBase{"http://127.0.0.1:port/api",
                   "parse \"http://127.0.0.1:port/api/v2/x\": "
                   "invalid port \":port\" after host"},
           BadBase{"http://127.0.0.1/a\nb",
                   "parse \"http://127.0.0.1/a\\nb/v2/x\": invalid control character in URL"},
           BadBase{"http://127.0.0.1/%zz",
                   "parse \"http://127.0.0.1/%zz/v2/x\": invalid URL escape \"%zz\""},
           BadBase{"/api", "Post \"/api/v2/x\": unsupported protocol scheme \"\""},
           BadBase{"127.0.0.1:8080/api",
                   "parse \"127.0.0.1:8080/api/v2/x\": first path segment "
                   "in URL cannot contain colon"},
           BadBase{"ftp://127.0.0.1/api",
                   "Post \"ftp://127.0.0.1/api/v2/x\": unsupported protocol scheme \"ftp\""},
           BadBase{"http:///api", "Post \"http:///api/v2/x\": http: no Host in request URL"},
       }) {
    SCOPED_TRACE(c.base);
    SetBaseURI(c.base);
    r = client_->makeRequest("POST", "/x", {}, Body::Json(std::string("{}")));
    EXPECT_EQ(r.status.message(), c.error);
    EXPECT_FALSE(r.response);
    EXPECT_EQ(client_->GetStats(), before);
  }
  EXPECT_TRUE(newRequests().empty());

  // Nobody listening: the transport's error, counted.
  int closed_port;
  {
    TcpTestServer gone([](int) {});
    closed_port = gone.port();
  }
  SetBaseURI("http://127.0.0.1:" + std::to_string(closed_port) + "/api");
  r = client_->makeRequest("POST", "/events", {}, Body::Json(std::string("{}")));
  EXPECT_FALSE(r.status.ok());
  EXPECT_FALSE(r.response);
  EXPECT_EQ(client_->GetStats().requests, before.requests + 1);
  EXPECT_GT(client_->GetStats().bytes_by_segment.at("events"), 0u);
}

TEST_F(ClientTest, PeerThatStopsMidBody) {
  // Headers promise 100 bytes, 20 come, then the connection closes.
  TcpTestServer cut([](int fd) {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      std::string b = qv::testing::ReadExactly(fd, 1);
      if (b.empty()) return;
      req += b;
    }
    qv::testing::WriteAllBytes(
        fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":\"bbbbbbbbbbbbbb");
  });
  SetBaseURI("http://127.0.0.1:" + std::to_string(cut.port()) + "/api");
  ConfigReply c = client_->Agents.GetConfig(7, kAgent);
  EXPECT_FALSE(c.status.ok());
  EXPECT_FALSE(c.config);
  ASSERT_TRUE(c.response);
  EXPECT_EQ(c.response->status_code, 200);
}

TEST_F(ClientTest, PeerThatNeverAnswersTimesOut) {
  // The peer reads the request and never answers: the time-out ends it.
  TcpTestServer silent([](int fd) { (void)qv::testing::ReadExactly(fd, 1 << 20); });
  SetBaseURI("http://127.0.0.1:" + std::to_string(silent.port()) + "/api");
  client_->SetTimeout(std::chrono::milliseconds(300));
  const Stats before = client_->GetStats();
  const auto start = std::chrono::steady_clock::now();
  Reply r = client_->Agents.CheckIn(7, kAgent, AgentStatus{});
  EXPECT_FALSE(r.status.ok());
  EXPECT_FALSE(r.response);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // hang guard only
  EXPECT_EQ(client_->GetStats().requests, before.requests + 1);
}

TEST_F(ClientTest, GzipBombIsBounded) {
  // 64 MiB of zeros in about 64 KiB: the client must neither swallow it
  // whole nor crash.
  const std::string bomb = *codec::Gzip(std::string(64u << 20, '0'));
  server_.SetHandler([&](const ReceivedRequest&) {
    return HttpTestServer::Response(200, "OK", bomb, {{"Content-Encoding", "gzip"}});
  });
  ConfigReply r = client_->Agents.GetConfig(7, kAgent);
  EXPECT_FALSE(r.status.ok());
  EXPECT_FALSE(r.config);
  ASSERT_TRUE(r.response);
  EXPECT_LE(r.response->body.size(), size_t{8} << 20);
}

TEST_F(ClientTest, ProcessWideStatsSumEveryClient) {
  std::shared_ptr<Client> second = NewClient("tok-2");
  const Stats before = GetStats();
  ASSERT_TRUE(
      client_->makeRequest("POST", "/events", {}, Body::Json(std::string("{}"))).status.ok());
  ASSERT_TRUE(
      second->makeRequest("POST", "/events", {}, Body::Json(std::string("{\"a\":1}"))).status.ok());
  ASSERT_TRUE(
      second->makeRequest("POST", "/hosts/1", {}, Body::Json(std::string("{}"))).status.ok());
  std::vector<ReceivedRequest> got = newRequests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer tok-2");
  const Stats after = GetStats();
  EXPECT_EQ(after.requests, before.requests + 3);
  EXPECT_EQ(after.bytes,
            before.bytes + got[0].body.size() + got[1].body.size() + got[2].body.size());
  const auto at = [](const Stats& s, const char* k) {
    return s.bytes_by_segment.count(k) ? s.bytes_by_segment.at(k) : 0;
  };
  EXPECT_EQ(at(after, "events"), at(before, "events") + got[0].body.size() + got[1].body.size());
  EXPECT_EQ(at(after, "hosts"), at(before, "hosts") + got[2].body.size());

  // Read in place over an earlier reading, as the traffic collector does
  // every second, and over one holding a key no client has: the same sums,
  // nothing carried over.
  Stats reused = before;
  reused.bytes_by_segment["no-such-segment"] = 5;
  GetStats(reused);
  EXPECT_EQ(reused, after);
}

TEST_F(ClientTest, ConcurrentRequestsAndStatsReaders) {
  constexpr int kTasks = 4, kEach = 10;
  const Stats before = client_->GetStats();
  kit::Signal done;
  kit::Task reader = kit::Task::Start("stats-reader", [&] {
    uint64_t last = 0;
    while (!done.WaitFor(std::chrono::milliseconds(1))) {
      const uint64_t now = GetStats().requests;
      EXPECT_GE(now, last);
      last = now;
    }
  });
  std::vector<kit::Task> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(kit::Task::Start("sender", [&, t] {
      for (int i = 0; i < kEach; ++i) {
        AgentStatus s;
        s.Pid = t * 100 + i;
        EXPECT_TRUE(client_->Agents.CheckIn(7, kAgent, s).status.ok());
      }
    }));
  }
  for (kit::Task& t : tasks) t.Join();
  done.Fire();
  reader.Join();
  EXPECT_EQ(client_->GetStats().requests, before.requests + kTasks * kEach);
  EXPECT_EQ(newRequests().size(), static_cast<size_t>(kTasks * kEach));
}

TEST(ConfigReport, BuiltFromCurrentOptions) {
  struct Current {
    std::string Value, Source;
    bool Sensitive;
  };
  std::map<std::string, Current> now{{"api-token", {"t", "cmdline", true}},
                                     {"log-dir", {"/var/log/nimbrel/", "", false}}};
  ConfigData d = ConfigReport(now);
  EXPECT_EQ(*ToJSON(d),
            R"({"Elems":{"api-token":{"value":"t","source":"cmdline","sensitive":true},)"
            R"("log-dir":{"value":"/var/log/nimbrel/"}}})");
}

TEST(StartClient, SetsBaseUriAndReadOnly) {
  std::shared_ptr<Client> c = StartClient("http://127.0.0.1:9/api", "tok-s", true);
  EXPECT_EQ(BaseURI(), "http://127.0.0.1:9/api");
  EXPECT_TRUE(c->ReadOnly());
  EXPECT_EQ(c->Headers().at("Authorization"), "Bearer tok-s");
  // Muted: the closed port is never tried.
  EXPECT_TRUE(c->Agents.CheckIn(1, kAgent, AgentStatus{}).status.ok());
  EXPECT_EQ(c->GetStats().requests, 0u);
}

}  // namespace
}  // namespace qv::apiclient

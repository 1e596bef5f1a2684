// Network set-up: proxy modes and their decisions, TLS trust, connection
// reuse over TLS, time limits and the lines logged on the way.
#include "xnet/net.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "log/log.h"
#include "testing/http_test_server.h"
#include "testing/temp_dir.h"
#include "xnet/http.h"
#include "xnet/proxy/socks5.h"

namespace qv::xnet {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;
using testing::TcpTestServer;
using Clock = std::chrono::steady_clock;

// Collects the logger's lines for the life of the fixture.
class LogCapture : public qv::log::Destination {
 public:
  qv::Status Write(std::string_view line) override {
    kit::MutexLock l(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    kit::MutexLock l(mu_);
    return lines_;
  }

 private:
  kit::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cap = std::make_unique<LogCapture>();
    log_ = cap.get();
    qv::log::Writer().SetDestination(std::move(cap), 0);
    qv::log::SetLevel(qv::log::kDebug);
  }
  void TearDown() override {
    qv::log::Writer().SetDestination(qv::log::FdDestination(2), 0);
    qv::log::SetLevel(qv::log::kInfo);
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  std::vector<std::string> LogLines() { return log_->Lines(); }
  std::string AllLogs() {
    std::string all;
    for (const auto& l : LogLines()) all += l;
    return all;
  }

  LogCapture* log_ = nullptr;
};

unsigned long subjectHashOf(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned long h = X509_subject_name_hash(cert);
  X509_free(cert);
  BIO_free(bio);
  return h;
}

proxy::Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST_F(NetTest, ProxyUriErrors) {
  struct Case {
    std::string uri, error;
  };
  std::vector<Case> cases = {
      {"AUTO", "unknown scheme "},
      {"ftp://proxy1:21", "unknown scheme ftp"},
      {"proxy1:3128", "unknown scheme proxy1"},
      {"socks5://proxy1:0", "proxy: invalid port in proxy1:0"},
      {"socks://a:b:c", "proxy: invalid Host a:b:c"},
      {"socks5:///x", "proxy: invalid URL"},
      {"http://user:secret@bad host:1",
       "parse \"http://user:xxxxx@bad host:1\": invalid character \" \" in host name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetSetup(c.uri, false, false).message(), c.error) << c.uri;
  }
  for (std::string ok : {"", "auto", "HTTP://proxy1:3128", "https://u:p@proxy1", "SOCKS5://proxy1",
                         "socks://u:p@proxy1:1"}) {
    EXPECT_TRUE(NetSetup(ok, false, false).ok()) << ok;
  }
  EXPECT_EQ(AllLogs().find("secret"), std::string::npos);
}

TEST_F(NetTest, ExplicitHttpProxyDecisions) {
  ASSERT_TRUE(NetSetup("http://user:secret@proxy1:3128", false, false).ok());
  struct Case {
    std::string url;
    Route::Kind kind;
  };
  std::vector<Case> cases = {
      {"http://169.254.169.254/latest", Route::kDirect},
      {"https://169.254.1.1/", Route::kDirect},
      {"http://169.25.1.1/", Route::kHttpProxy},
      {"https://api.example.com/v2", Route::kHttpProxy},
      {"http://127.0.0.1:8080/", Route::kHttpProxy},
  };
  for (const auto& c : cases) {
    auto r = RouteFor(c.url);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->kind, c.kind) << c.url;
    if (c.kind == Route::kHttpProxy) {
      EXPECT_EQ(r->proxy, "http://user:xxxxx@proxy1:3128");
    }
  }
}

TEST_F(NetTest, SocksProxyUriGivesADialerThroughTheDirectDialer) {
  ASSERT_TRUE(NetSetup("socks5://u:p@proxy1", false, false).ok());
  auto r = RouteFor("https://api.example.com/");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->kind, Route::kDialer);
  auto* s = dynamic_cast<proxy::socks5*>(r->dialer.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "proxy1:1080");
  EXPECT_EQ(s->forward(), proxy::Direct());
  auto* direct = dynamic_cast<timeoutCapableDialer*>(proxy::Direct().get());
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->dialTimeout(), 30s);
}

TEST_F(NetTest, AutoDecisions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    Route::Kind kind;
    std::string proxy;
  };
  std::vector<Case> cases = {
      {"nothing set", {}, "https://api.example.com/", Route::kDirect, ""},
      {"https proxy for https",
       {{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://hp:2"}},
       "https://api.example.com/",
       Route::kHttpProxy,
       "http://sp:1"},
      {"http proxy for http",
       {{"HTTPS_PROXY", "http://sp:1"}, {"HTTP_PROXY", "http://hp:2"}},
       "http://api.example.com/",
       Route::kHttpProxy,
       "http://hp:2"},
      {"http proxy when no https proxy",
       {{"HTTP_PROXY", "http://hp:2"}},
       "https://api.example.com/",
       Route::kHttpProxy,
       "http://hp:2"},
      {"lower case",
       {{"https_proxy", "sp:1"}},
       "https://api.example.com/",
       Route::kHttpProxy,
       "http://sp:1"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https://a.example/",
       Route::kHttpProxy,
       "http://upper:1"},
      {"localhost never",
       {{"HTTP_PROXY", "http://hp:2"}},
       "http://localhost:8080/",
       Route::kDirect,
       ""},
      {"loopback never", {{"HTTP_PROXY", "http://hp:2"}}, "http://127.0.0.2/", Route::kDirect, ""},
      {"loopback v6 never",
       {{"HTTP_PROXY", "http://hp:2"}},
       "http://[::1]:80/",
       Route::kDirect,
       ""},
      {"no_proxy domain",
       {{"HTTP_PROXY", "http://hp:2"}, {"NO_PROXY", "example.com"}},
       "http://api.example.com/",
       Route::kDirect,
       ""},
      {"no_proxy domain itself",
       {{"HTTP_PROXY", "http://hp:2"}, {"NO_PROXY", "example.com"}},
       "http://example.com/",
       Route::kDirect,
       ""},
      {"no_proxy other",
       {{"HTTP_PROXY", "http://hp:2"}, {"NO_PROXY", "example.com"}},
       "http://example.org/",
       Route::kHttpProxy,
       "http://hp:2"},
      {"no_proxy cidr",
       {{"HTTP_PROXY", "http://hp:2"}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.2.3.4/",
       Route::kDirect,
       ""},
      {"no_proxy port",
       {{"HTTP_PROXY", "http://hp:2"}, {"NO_PROXY", "a.example:8080"}},
       "http://a.example:8080/",
       Route::kDirect,
       ""},
      {"no_proxy other port",
       {{"HTTP_PROXY", "http://hp:2"}, {"NO_PROXY", "a.example:8080"}},
       "http://a.example/",
       Route::kHttpProxy,
       "http://hp:2"},
      {"no_proxy star",
       {{"HTTP_PROXY", "http://hp:2"}, {"NO_PROXY", "*"}},
       "http://a.example/",
       Route::kDirect,
       ""},
      {"no_proxy case",
       {{"HTTP_PROXY", "http://hp:2"}, {"NO_PROXY", "A.Example"}},
       "http://a.EXAMPLE/",
       Route::kDirect,
       ""},
      {"socks first",
       {{"ALL_PROXY", "proxy1:1081"}, {"HTTPS_PROXY", "http://sp:1"}},
       "https://a.example/",
       Route::kDialer,
       ""},
      {"unusable socks skipped",
       {{"SOCKS_SERVER", "http://x:1"}, {"HTTPS_PROXY", "http://sp:1"}},
       "https://a.example/",
       Route::kHttpProxy,
       "http://sp:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetOptions o;
    o.getenv = envOf(c.env);
    ASSERT_TRUE(NetSetupWith("auto", false, false, o).ok());
    auto r = RouteFor(c.url);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->proxy, c.proxy);
  }
}

TEST_F(NetTest, AutoSocksFromEnvironmentCarriesNoProxyExceptions) {
  NetOptions o;
  o.getenv = envOf({{"SOCKS_SERVER", "proxy1:1081"},
                    {"NO_PROXY", "localhost, 10.0.0.0/8 ,*.lan,192.168.1.5,db1."}});
  ASSERT_TRUE(NetSetupWith("auto", false, false, o).ok());
  auto r = RouteFor("https://a.example/");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->kind, Route::kDialer);
  auto* ph = dynamic_cast<proxy::PerHost*>(r->dialer.get());
  ASSERT_NE(ph, nullptr);
  for (const char* h : {"10.1.2.3", "192.168.1.5", "lan", "a.lan", "db1", "localhost"}) {
    EXPECT_EQ(ph->dialerForRequest(h), proxy::Direct()) << h;
  }
  for (const char* h : {"192.168.1.6", "alpha", "LOCALHOST"}) {
    EXPECT_EQ(ph->dialerForRequest(h), ph->def()) << h;
  }
}

TEST_F(NetTest, TlsTrust) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return HttpTestServer::Response(200, "OK", "secure"); }, true);
  std::string pem = HttpTestServer::CertificatePem();
  struct Case {
    const char* name;
    bool override_os, skip;
    std::string roots;  // "" = the embedded roots
    std::string host;
    std::string error;  // "" = accepted
  };
  std::vector<Case> cases = {
      {"os roots", false, false, "", "127.0.0.1",
       "tls: failed to verify certificate: x509: self-signed certificate"},
      {"skip", false, true, "", "127.0.0.1", ""},
      {"embedded roots", true, false, "", "127.0.0.1",
       "tls: failed to verify certificate: x509: self-signed certificate"},
      {"embedded roots and skip", true, true, "", "127.0.0.1", ""},
      {"own roots", true, false, pem, "127.0.0.1", ""},
      {"own roots by name", true, false, pem, "localhost", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetOptions o;
    o.roots_pem = c.roots;
    ASSERT_TRUE(NetSetupWith("", c.override_os, c.skip, o).ok());
    std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    auto r = Send({"GET", url});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "Get \"" + url + "\": " + c.error);
    }
  }
  EXPECT_EQ(UseRootsFromPem("no certificates here").message(), "invalid PEM");
}

// Points OpenSSL's default trust locations elsewhere for one scope, the
// way a system's layout would place them.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(NetTest, OsRootsComeFromTheBundleFileOrTheHashedDirectory) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return HttpTestServer::Response(200, "OK", "secure"); }, true);
  testing::TempDir dir;
  std::filesystem::create_directory(dir.Path("empty"));
  std::filesystem::create_directory(dir.Path("hashed"));
  // The bundle-only layout: the test CA among other roots in one file, and
  // a certificate directory that holds nothing.
  const std::string bundle =
      dir.Write("bundle.pem", std::string(EmbeddedRootsPem()) + HttpTestServer::CertificatePem());
  // The hashed-directory layout: the CA under its subject hash, no bundle.
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", subjectHashOf(HttpTestServer::CertificatePem()));
  dir.Write(std::string("hashed/") + hash, HttpTestServer::CertificatePem());
  // A bundle file that is no regular file, or larger than the bound, is not
  // used (a FIFO without a writer and a device once hung the first
  // handshake for ever); the directory still is. A bundle of exactly the
  // bound is read.
  const std::string fifo = dir.Path("fifo.pem");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string padded = std::string(EmbeddedRootsPem()) + HttpTestServer::CertificatePem();
  ASSERT_LT(padded.size(), kMaxRootsFileBytes);
  padded.resize(kMaxRootsFileBytes, '\n');
  const std::string at_bound = dir.Write("at-bound.pem", padded);
  const std::string past_bound = dir.Write("past-bound.pem", padded + "\n");
  const std::string url = server.url() + "/";
  struct Case {
    const char* name;
    std::string file, dir;
    bool trusted;
    std::string warning;  // the WARN line's text after the level, or "" for none
  };
  for (const Case& c :
       {Case{"bundle file only", bundle, dir.Path("empty"), true, ""},
        Case{"hashed directory only", dir.Path("absent.pem"), dir.Path("hashed"), true, ""},
        Case{"neither", dir.Path("absent.pem"), dir.Path("empty"), false, ""},
        Case{"a FIFO as the bundle", fifo, dir.Path("hashed"), true,
             "TLS roots file " + fifo + ": not a regular file; not used"},
        Case{"a device as the bundle", "/dev/zero", dir.Path("hashed"), true,
             "TLS roots file /dev/zero: not a regular file; not used"},
        Case{"a bundle at the bound", at_bound, dir.Path("empty"), true, ""},
        Case{"a bundle past the bound", past_bound, dir.Path("empty"), false,
             "TLS roots file " + past_bound + ": larger than 8 MiB; not used"}}) {
    SCOPED_TRACE(c.name);
    const size_t logged = LogLines().size();
    ScopedEnv file("SSL_CERT_FILE", c.file), hashed("SSL_CERT_DIR", c.dir);
    ASSERT_TRUE(NetSetup("", false, false).ok());
    auto r = Send({"GET", url});
    std::vector<std::string> warnings;
    const auto lines = LogLines();
    for (size_t i = logged; i < lines.size(); ++i) {
      if (lines[i].find("[WARN]") != std::string::npos) warnings.push_back(lines[i]);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_NE(warnings[0].find("] " + c.warning + "\n"), std::string::npos) << warnings[0];
    }
    if (c.trusted) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body, "secure");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(
          r.status().message(),
          "Get \"" + url + "\": tls: failed to verify certificate: x509: self-signed certificate");
    }
  }
}

TEST_F(NetTest, EmbeddedRootsAreCertificateBlocksOnly) {
  std::string_view pem = EmbeddedRootsPem();
  ASSERT_GT(pem.size(), 10000u);
  EXPECT_EQ(pem.substr(0, 27), "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(pem.find("PRIVATE"), std::string_view::npos);
  EXPECT_TRUE(UseRootsFromPem(pem).ok());
}

TEST_F(NetTest, TwentyHttpsRequestsShareOneConnection) {
  HttpTestServer server(
      [](const ReceivedRequest& r) { return HttpTestServer::Response(200, "OK", r.target); }, true);
  ASSERT_TRUE(NetSetup("", false, true).ok());
  for (int i = 0; i < 20; ++i) {
    auto r = Send({"POST", server.url() + "/n/" + std::to_string(i), {}, "body"});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, "/n/" + std::to_string(i));
  }
  EXPECT_EQ(server.connections_accepted(), 1);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 20u);
  for (const auto& r : got) EXPECT_EQ(r.connection, 1);
}

TEST_F(NetTest, ConcurrentRequestsAreServed) {
  HttpTestServer server(
      [](const ReceivedRequest& r) { return HttpTestServer::Response(200, "OK", r.target); }, true);
  ASSERT_TRUE(NetSetup("", false, true).ok());
  kit::Mutex mu;
  int good = 0;
  {
    std::vector<kit::Task> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.push_back(kit::Task::Start("client", [&, t] {
        for (int i = 0; i < 10; ++i) {
          std::string target = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto r = Send({"GET", server.url() + target});
          kit::MutexLock l(mu);
          if (r.ok() && r->body == target) ++good;
        }
      }));
    }
  }  // the tasks are joined here
  {
    kit::MutexLock l(mu);
    EXPECT_EQ(good, 40);
  }
  // Connections are reused, but only two idle ones are kept per host, so
  // four clients racing each other may open a few more than four.
  EXPECT_LT(server.connections_accepted(), 40);
}

// Each case: a server that misbehaves and the limits in force; the request
// must end near its first limit with the given outcome.
TEST_F(NetTest, RequestsNeverOutliveTheirLimits) {
  struct Case {
    const char* name;
    std::function<void(int)> peer;
    bool tls;
    Limits limits;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds expect;  // when the first limit fires
    std::string error;                 // request error, "" when a response comes back
    std::string body_error;
    bool cancel_lines;
  };
  auto silent = [](int fd) { testing::ReadExactly(fd, 1 << 20); };
  auto stall_mid_body = [](int fd) {
    testing::ReadExactly(fd, 1);
    testing::WriteAllBytes(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    testing::ReadExactly(fd, 1 << 20);
  };
  auto drip = [](int fd) {
    testing::ReadExactly(fd, 1);
    for (char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")) {
      if (!testing::WriteAllBytes(fd, std::string(1, c))) return;
      std::this_thread::sleep_for(100ms);
    }
  };
  // The limits are short so that the table runs in a moment; every limit
  // still spans several of the dripping peer's bytes.
  Limits short_header;
  short_header.response_header = 250ms;
  Limits short_tls;
  short_tls.tls_handshake = 250ms;
  std::vector<Case> cases = {
      {"never answers, header limit", silent, false, short_header, 60000ms, 250ms,
       "http: timeout awaiting response headers", "", false},
      {"never answers, overall limit", silent, false, Limits{}, 300ms, 300ms,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", "", true},
      {"no TLS handshake", silent, true, short_tls, 60000ms, 250ms, "http: TLS handshake timeout",
       "", false},
      {"stalls mid-body", stall_mid_body, false, Limits{}, 300ms, 300ms, "",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       true},
      {"drips a byte every 100 ms", drip, false, short_header, 60000ms, 250ms,
       "http: timeout awaiting response headers", "", false},
      {"drips past the overall limit", drip, false, Limits{}, 450ms, 450ms,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpTestServer peer(c.peer);
    NetOptions o;
    o.limits = c.limits;
    ASSERT_TRUE(NetSetupWith("", false, true, o).ok());
    size_t lines_before = LogLines().size();
    std::string url = std::string(c.tls ? "https" : "http") +
                      "://127.0.0.1:" + std::to_string(peer.port()) + "/p?q=1";
    HttpRequest req{"GET", url};
    req.timeout = c.timeout;
    auto start = Clock::now();
    auto r = Send(req);
    auto took = Clock::now() - start;
    EXPECT_GE(took, c.expect - 50ms);
    EXPECT_LT(took, c.expect + 3s);  // generous: only catches a request that hangs on
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "Get \"" + url + "\": " + c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body, "partial");
      EXPECT_EQ(r->body_status.message(), c.body_error);
    }
    auto lines = LogLines();
    std::vector<std::string> warns(lines.begin() + static_cast<long>(lines_before), lines.end());
    if (c.cancel_lines) {
      ASSERT_EQ(warns.size(), 2u);
      EXPECT_NE(warns[0].find("[WARN] pid[" + std::to_string(getpid()) +
                              "] Cancelling request with uri \"/p?q=1\""),
                std::string::npos)
          << warns[0];
      EXPECT_NE(warns[1].find("Request with uri \"/p?q=1\" successfully cancelled after "),
                std::string::npos)
          << warns[1];
    } else {
      EXPECT_TRUE(warns.empty());
    }
  }
}

// A request that hangs costs its task one sleep until the first limit, not
// a wake-up every second (the I/O loop's own waits are capped at one
// second, so the wait must not be built from them). Counted in the calling
// thread's voluntary switches: each is one time it went to sleep.
TEST_F(NetTest, AHangingRequestSleepsOnceUntilItsLimit) {
  TcpTestServer peer([](int fd) { testing::ReadExactly(fd, 1 << 20); });
  ASSERT_TRUE(NetSetupWith("", false, true, NetOptions{}).ok());
  HttpRequest req{"GET", "http://127.0.0.1:" + std::to_string(peer.port()) + "/p"};
  req.timeout = 4500ms;
  auto sleeps = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
  };
  const long before = sleeps();
  auto r = Send(req);
  const long slept = sleeps() - before;
  ASSERT_FALSE(r.ok());
  // The connect and the request may each wait once on a busy machine; the
  // answer that never comes is one more. A wait woken every second made it
  // at least five.
  EXPECT_LE(slept, 3) << "went to sleep " << slept << " times in a 4.5 s hang";
}

TEST_F(NetTest, SilentSocksProxyFailsTheDialNamingTheHandshake) {
  // The proxy accepts and never answers the greeting: the dial limit ends
  // the wait, not the request's far longer overall limit.
  TcpTestServer silent([](int fd) { testing::ReadExactly(fd, 1 << 20); });
  const std::string proxy_addr = "127.0.0.1:" + std::to_string(silent.port());
  NetOptions o;
  o.limits.dial = 250ms;
  ASSERT_TRUE(NetSetupWith("socks5://" + proxy_addr, false, false, o).ok());
  HttpRequest req{"POST", "http://127.0.0.1:1/api/v2/events", {}, "{}"};
  req.timeout = 60s;
  auto start = Clock::now();
  auto r = Send(req);
  EXPECT_LT(Clock::now() - start, 10s);  // generous: only catches a dial that waits on
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Post \"http://127.0.0.1:1/api/v2/events\": proxy: failed to "
            "read greeting from SOCKS5 proxy at " +
                proxy_addr + ": i/o timeout");
  EXPECT_EQ(silent.connections_accepted(), 1);
}

TEST_F(NetTest, PlainHttpGoesToTheProxyInAbsoluteFormWithItsCredentials) {
  // The local server plays the proxy; the target host is never contacted.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    HttpTestServer proxy_server(
        [](const ReceivedRequest&) { return HttpTestServer::Response(200, "OK", "proxied"); }, tls);
    std::string scheme = tls ? "https" : "http";
    ASSERT_TRUE(
        NetSetup(scheme + "://agent:pa%3Ass@127.0.0.1:" + std::to_string(proxy_server.port()),
                 false, true)
            .ok());
    auto r =
        Send({"GET", "http://api.example.test:8080/v2/x?y=1", {{"Authorization", "Bearer t"}}});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, "proxied");
    auto got = proxy_server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "http://api.example.test:8080/v2/x?y=1");
    EXPECT_EQ(got[0].Header("host"), "api.example.test:8080");
    EXPECT_EQ(got[0].Header("proxy-authorization"), "Basic YWdlbnQ6cGE6c3M=");  // agent:pa:ss
    EXPECT_EQ(got[0].Header("authorization"), "Bearer t");
  }
}

TEST_F(NetTest, HttpsGoesThroughAConnectTunnel) {
  kit::Mutex mu;
  std::string seen;
  TcpTestServer proxy_peer([&](int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = testing::ReadExactly(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    {
      kit::MutexLock l(mu);
      seen = head;
    }
    testing::WriteAllBytes(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  });
  ASSERT_TRUE(
      NetSetup("http://agent:pw@127.0.0.1:" + std::to_string(proxy_peer.port()), false, false)
          .ok());
  auto r = Send({"GET", "https://api.example.test/v2/x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "Get \"https://api.example.test/v2/x\": proxyconnect: proxy refused the tunnel: 403 "
            "Forbidden");
  kit::MutexLock l(mu);
  EXPECT_EQ(seen,
            "CONNECT api.example.test:443 HTTP/1.1\r\nHost: api.example.test:443\r\n"
            "Proxy-Authorization: Basic YWdlbnQ6cHc=\r\n\r\n");
}

// A peer that answers one request on a kept-alive connection and fires
// `closed` when the client closes that connection.
std::unique_ptr<TcpTestServer> keptAlivePeer(kit::Signal& closed) {
  return std::make_unique<TcpTestServer>([&closed](int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = testing::ReadExactly(fd, 1);
      if (b.empty()) return;
      head += b;
    }
    testing::WriteAllBytes(fd, HttpTestServer::Response(200, "OK", "kept"));
    testing::ReadExactly(fd, 1);  // returns when the client closes
    closed.Fire();
  });
}

bool hasThreadNamed(const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::FILE* f = std::fopen((e.path() / "comm").c_str(), "r");
    if (!f) continue;
    char buf[32] = {};
    bool same = std::fgets(buf, sizeof buf, f) && std::string(buf) == name + "\n";
    std::fclose(f);
    if (same) return true;
  }
  return false;
}

TEST_F(NetTest, IdleConnectionsAreClosedAfterTheIdleLimit) {
  kit::Signal closed;
  auto peer = keptAlivePeer(closed);
  NetOptions o;
  o.limits.idle_conn = 300ms;
  ASSERT_TRUE(NetSetupWith("", false, false, o).ok());
  auto r = Send({"GET", "http://127.0.0.1:" + std::to_string(peer->port()) + "/"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "kept");
  EXPECT_TRUE(closed.WaitFor(10s));  // without any further request
}

TEST_F(NetTest, WithoutAReaperTaskTheCallerClosesIdleConnections) {
  kit::Signal closed;
  auto peer = keptAlivePeer(closed);
  NetOptions o;
  o.limits.idle_conn = 300ms;
  o.idle_reaper_task = false;
  ASSERT_TRUE(NetSetupWith("", false, false, o).ok());
  EXPECT_FALSE(hasThreadNamed("xnet-idle"));
  auto r = Send({"GET", "http://127.0.0.1:" + std::to_string(peer->port()) + "/"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  ReapIdleConnections();  // not idle long enough yet
  // Past the limit nothing closes it by itself...
  EXPECT_FALSE(closed.WaitFor(600ms));
  // ...until the caller looks.
  ReapIdleConnections();
  EXPECT_TRUE(closed.WaitFor(10s));
}

TEST_F(NetTest, FailedDialLogsAtDebug) {
  auto r = Send({"GET", "http://127.0.0.1:1/x"});
  ASSERT_FALSE(r.ok());
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[DEBUG] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("] Dial(true, tcp, 127.0.0.1:1, 30s, 0s) failed: dial tcp 127.0.0.1:1: "
                          "connect: connection refused"),
            std::string::npos)
      << lines[0];

  // The direct dialer dials without a context of its own.
  ASSERT_TRUE(NetSetup("", false, false).ok());
  ASSERT_FALSE(proxy::Direct()->Dial("tcp", "127.0.0.1:1").ok());
  lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("[DEBUG] ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("] Dial(false, tcp, 127.0.0.1:1, 30s, 0s) failed: dial tcp 127.0.0.1:1: "
                          "connect: connection refused"),
            std::string::npos)
      << lines[1];
}

TEST_F(NetTest, ProxyCredentialsStayOutOfErrorsAndLogs) {
  ASSERT_TRUE(NetSetup("http://agent:s3cr3t@127.0.0.1:1", false, false).ok());
  for (std::string url : {"http://127.0.0.1:2/x", "https://127.0.0.1:2/x"}) {
    auto r = Send({"GET", url, {{"Authorization", "Bearer tok3n"}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.status().message(),
        "Get \"" + url + "\": proxyconnect tcp: dial tcp 127.0.0.1:1: connect: connection refused");
  }
  ASSERT_TRUE(NetSetup("socks5://agent:s3cr3t@127.0.0.1:1", false, false).ok());
  ASSERT_FALSE(Send({"GET", "https://127.0.0.1:2/x"}).ok());
  std::string all = AllLogs();
  EXPECT_FALSE(all.empty());
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(all.find("tok3n"), std::string::npos);
}

}  // namespace
}  // namespace qv::xnet

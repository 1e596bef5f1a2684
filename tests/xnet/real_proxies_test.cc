// Requests through real proxies on loopback: a SOCKS5 server (with and
// without user/password) and an HTTP proxy (absolute form and CONNECT).
// Every proxy process is started by this test and stopped by its PID.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/http_test_server.h"
#include "xnet/http.h"
#include "xnet/net.h"

extern char** environ;

namespace qv::xnet {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::ReceivedRequest;

// A port that was free a moment ago (the proxies cannot report theirs).
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A child process stopped by its PID when the test ends.
class Child {
 public:
  Child(std::vector<std::string> argv, int port) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    for (int i = 0; i < 500 && pid_ > 0 && !accepting(port); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class RealProxiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv-xnet-proxies-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(NetSetup("", false, false).ok());
  }
  std::filesystem::path dir_;
};

HttpTestServer::Handler echo() {
  return [](const ReceivedRequest& r) {
    return HttpTestServer::Response(200, "OK", r.method + " " + r.target);
  };
}

TEST_F(RealProxiesTest, SocksServerCarriesHttps) {
  HttpTestServer server(echo(), true);
  int port = freePort();
  Child socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port);
  ASSERT_TRUE(socks.running());
  ASSERT_TRUE(NetSetup("socks5://127.0.0.1:" + std::to_string(port), false, true).ok());
  for (int i = 0; i < 3; ++i) {
    auto r = Send({"GET", server.url() + "/via/socks"});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, "GET /via/socks");
  }
  EXPECT_EQ(server.connections_accepted(), 1);  // the tunnel is kept alive too
}

TEST_F(RealProxiesTest, SocksServerWithUserAndPassword) {
  HttpTestServer server(echo(), true);
  int port = freePort();
  Child socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "agent",
               "-P", "pa55"},
              port);
  ASSERT_TRUE(socks.running());
  std::string at = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string uri, error;
  };
  std::vector<Case> cases = {
      {"socks5://agent:pa55@" + at, ""},
      {"socks5://agent:wrong@" + at,
       "proxy: SOCKS5 proxy at " + at + " rejected username/password"},
      {"socks5://" + at, "proxy: SOCKS5 proxy at " + at + " requires authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    ASSERT_TRUE(NetSetup(c.uri, false, true).ok());
    std::string url = server.url() + "/auth";
    auto r = Send({"POST", url, {}, "{}"});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->body, "POST /auth");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), "Post \"" + url + "\": " + c.error);
    }
  }
}

TEST_F(RealProxiesTest, HttpProxyCarriesPlainHttpAndHttpsTunnels) {
  HttpTestServer plain(echo());
  HttpTestServer secure(echo(), true);
  int port = freePort();
  std::filesystem::path conf = dir_ / "proxy.conf";
  std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                      << "ConnectPort " << secure.port() << "\nLogLevel Critical\nMaxClients 20\n"
                      << "BasicAuth agent pa55\n";
  Child proxy({"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, port);
  ASSERT_TRUE(proxy.running());
  std::string at = "127.0.0.1:" + std::to_string(port);

  ASSERT_TRUE(NetSetup("http://agent:pa55@" + at, false, true).ok());
  for (const auto* server : {&plain, &secure}) {
    SCOPED_TRACE(server->url());
    for (int i = 0; i < 2; ++i) {
      auto r = Send({"GET", server->url() + "/through?x=" + std::to_string(i)});
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->status_code, 200);
      EXPECT_EQ(r->body, "GET /through?x=" + std::to_string(i));
    }
    auto got = server->requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().Header("proxy-authorization"), "");  // the proxy keeps its credentials
  }
  EXPECT_EQ(secure.connections_accepted(), 1);

  // Without the credentials the proxy refuses.
  ASSERT_TRUE(NetSetup("http://" + at, false, true).ok());
  auto r = Send({"GET", plain.url() + "/no-auth"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status_code, 407);
  auto t = Send({"GET", secure.url() + "/no-auth"});
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.status().message().find("proxyconnect: proxy refused the tunnel: 407"),
            std::string::npos)
      << t.status().message();
}

}  // namespace
}  // namespace qv::xnet

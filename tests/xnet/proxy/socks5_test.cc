// The SOCKS5 dialer against a scripted proxy on loopback: the bytes it
// sends, and every failure of the exchange with its exact text.
#include "xnet/proxy/socks5.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "testing/http_test_server.h"
#include "xnet/proxy/proxy.h"

namespace qv::proxy {
namespace {

using testing::ReadExactly;
using testing::TcpTestServer;
using testing::WriteAllBytes;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// A SOCKS5 peer that records what the client sent and answers by script:
// the script gets the socket after the greeting's first two bytes were read.
struct ScriptedProxy {
  kit::Mutex mu;
  std::string seen GUARDED_BY(mu);
  TcpTestServer server;

  explicit ScriptedProxy(std::function<void(int fd, ScriptedProxy& self)> script)
      : server([this, script](int fd) { script(fd, *this); }) {}

  std::string Read(int fd, size_t n) {
    std::string b = ReadExactly(fd, n);
    kit::MutexLock l(mu);
    seen += b;
    return b;
  }
  // Reads a greeting and the methods it offers.
  void ReadGreeting(int fd) {
    std::string g = Read(fd, 2);
    if (g.size() == 2) Read(fd, static_cast<uint8_t>(g[1]));
  }
  // Reads a connect request, including its address and port.
  void ReadConnect(int fd) {
    std::string h = Read(fd, 4);
    if (h.size() != 4) return;
    switch (h[3]) {
      case 1:
        Read(fd, 4 + 2);
        break;
      case 4:
        Read(fd, 16 + 2);
        break;
      case 3:
        Read(fd, static_cast<uint8_t>(Read(fd, 1)[0]) + 2u);
        break;
    }
  }
  std::string Seen() {
    kit::MutexLock l(mu);
    return seen;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

std::shared_ptr<socks5> dialerTo(const ScriptedProxy& p, std::string user = "",
                                 std::string password = "") {
  return std::make_shared<socks5>(user, password, "tcp", p.Addr(), Direct());
}

const std::string kOkReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});

TEST(Socks5Test, BytesOnTheWire) {
  struct Case {
    const char* name;
    std::string user, password, dest;
    std::string expect;  // everything the client sends
  };
  std::vector<Case> cases = {
      {"ipv4", "", "", "10.0.0.1:443", bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 1, 187})},
      {"ipv6", "", "", "[2001:db8::1]:80",
       bytes({5, 1, 0, 5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0,    0,    1,    0,    80})},
      {"mapped ipv4", "", "", "[::ffff:10.0.0.1]:1",
       bytes({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 1})},
      {"name", "", "", "example.org:8080",
       bytes({5, 1, 0, 5, 1, 0, 3, 11}) + "example.org" + bytes({0x1f, 0x90})},
      {"user and password", "u", "p", "h:1",
       bytes({5, 2, 0, 2, 1, 1, 'u', 1, 'p', 5, 1, 0, 3, 1, 'h', 0, 1})},
      {"user without password", "u", "", "h:1",
       bytes({5, 2, 0, 2, 1, 1, 'u', 0, 5, 1, 0, 3, 1, 'h', 0, 1})},
      {"long user", std::string(256, 'u'), "p", "h:1", bytes({5, 1, 0, 5, 1, 0, 3, 1, 'h', 0, 1})},
      {"long password", "u", std::string(256, 'p'), "h:1",
       bytes({5, 1, 0, 5, 1, 0, 3, 1, 'h', 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool wants_auth = c.expect[1] == 2;
    ScriptedProxy proxy([&](int fd, ScriptedProxy& self) {
      self.ReadGreeting(fd);
      WriteAllBytes(fd, bytes({5, wants_auth ? 2 : 0}));
      if (wants_auth) {
        std::string v = self.Read(fd, 2);
        self.Read(fd, static_cast<uint8_t>(v[1]));
        self.Read(fd, static_cast<uint8_t>(self.Read(fd, 1)[0]));
        WriteAllBytes(fd, bytes({1, 0}));
      }
      self.ReadConnect(fd);
      WriteAllBytes(fd, kOkReply);
      WriteAllBytes(fd, "tunnel");
      ReadExactly(fd, 1);
    });
    auto conn = dialerTo(proxy, c.user, c.password)->Dial("tcp", c.dest);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    std::string after;
    ASSERT_TRUE(ReadFull(*conn, 6, &after, nullptr).ok());
    EXPECT_EQ(after, "tunnel");  // the connection now carries the destination's bytes
    EXPECT_EQ(proxy.Seen(), c.expect);
    conn->Close();
  }
}

TEST(Socks5Test, ReplyAddressTypesAreSkipped) {
  std::vector<std::string> replies = {
      bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 1}),
      bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}),
      bytes({5, 0, 0, 3, 4, 'a', 'b', 'c', 'd', 0, 1}),
      bytes({5, 0, 0, 3, 0, 0, 1}),
  };
  for (const auto& reply : replies) {
    ScriptedProxy proxy([&](int fd, ScriptedProxy& self) {
      self.ReadGreeting(fd);
      WriteAllBytes(fd, bytes({5, 0}));
      self.ReadConnect(fd);
      WriteAllBytes(fd, reply + "X");
      ReadExactly(fd, 1);
    });
    auto conn = dialerTo(proxy)->Dial("tcp", "h:1");
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    std::string after;
    ASSERT_TRUE(ReadFull(*conn, 1, &after, nullptr).ok());
    EXPECT_EQ(after, "X");
  }
}

TEST(Socks5Test, Failures) {
  struct Case {
    const char* name;
    std::string greeting_reply;  // after the greeting; "" closes the connection
    std::string auth_reply;      // when the method is 2
    std::string connect_reply;   // after the connect request
    std::string error;           // after "proxy: "; ADDR stands for the proxy address
    std::string user = "u";
  };
  std::vector<Case> cases = {
      {"greeting closed", "", "", "", "failed to read greeting from SOCKS5 proxy at ADDR: EOF"},
      {"greeting short", bytes({5}), "", "",
       "failed to read greeting from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"version", bytes({4, 0}), "", "", "SOCKS5 proxy at ADDR has unexpected version 4"},
      {"no method", bytes({5, 255}), "", "", "SOCKS5 proxy at ADDR requires authentication"},
      {"auth closed", bytes({5, 2}), "", "",
       "failed to read authentication reply from SOCKS5 proxy at ADDR: EOF"},
      {"auth rejected", bytes({5, 2}), bytes({1, 1}), "",
       "SOCKS5 proxy at ADDR rejected username/password"},
      {"connect closed", bytes({5, 0}), "", "",
       "failed to read connect reply from SOCKS5 proxy at ADDR: EOF"},
      {"connect short", bytes({5, 0}), "", bytes({5, 0, 0}),
       "failed to read connect reply from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"code 1", bytes({5, 0}), "", bytes({5, 1, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: general failure"},
      {"code 2", bytes({5, 0}), "", bytes({5, 2, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: connection forbidden"},
      {"code 3", bytes({5, 0}), "", bytes({5, 3, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: network unreachable"},
      {"code 4", bytes({5, 0}), "", bytes({5, 4, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: host unreachable"},
      {"code 5", bytes({5, 0}), "", bytes({5, 5, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: connection refused"},
      {"code 6", bytes({5, 0}), "", bytes({5, 6, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: TTL expired"},
      {"code 7", bytes({5, 0}), "", bytes({5, 7, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: command not supported"},
      {"code 8", bytes({5, 0}), "", bytes({5, 8, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: address type not supported"},
      {"code 9", bytes({5, 0}), "", bytes({5, 9, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: unknown error"},
      {"code 255", bytes({5, 0}), "", bytes({5, 255, 0, 1}),
       "SOCKS5 proxy at ADDR failed to connect: unknown error"},
      {"address type 2", bytes({5, 0}), "", bytes({5, 0, 0, 2}),
       "got unknown address type 2 from SOCKS5 proxy at ADDR"},
      {"domain length missing", bytes({5, 0}), "", bytes({5, 0, 0, 3}),
       "failed to read domain length from SOCKS5 proxy at ADDR: EOF"},
      {"address short", bytes({5, 0}), "", bytes({5, 0, 0, 1, 1, 2}),
       "failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"ipv6 address short", bytes({5, 0}), "", bytes({5, 0, 0, 4, 1}),
       "failed to read address from SOCKS5 proxy at ADDR: unexpected EOF"},
      {"port missing", bytes({5, 0}), "", bytes({5, 0, 0, 1, 1, 2, 3, 4}),
       "failed to read port from SOCKS5 proxy at ADDR: EOF"},
      {"port short", bytes({5, 0}), "", bytes({5, 0, 0, 3, 1, 'a', 0}),
       "failed to read port from SOCKS5 proxy at ADDR: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy proxy([&](int fd, ScriptedProxy& self) {
      self.ReadGreeting(fd);
      if (c.greeting_reply.empty()) return;
      WriteAllBytes(fd, c.greeting_reply);
      if (c.greeting_reply.size() < 2) return;
      if (c.greeting_reply[0] != 5 || c.greeting_reply[1] == char(255)) {
        ReadExactly(fd, 1);
        return;
      }
      if (c.greeting_reply[1] == 2) {
        std::string v = self.Read(fd, 2);
        self.Read(fd, static_cast<uint8_t>(v[1]));
        self.Read(fd, static_cast<uint8_t>(self.Read(fd, 1)[0]));
        if (c.auth_reply.empty()) return;
        WriteAllBytes(fd, c.auth_reply);
        ReadExactly(fd, 1);
        return;
      }
      self.ReadConnect(fd);
      WriteAllBytes(fd, c.connect_reply);
    });
    auto conn = dialerTo(proxy, c.user, "p")->Dial("tcp", "example.org:443");
    ASSERT_FALSE(conn.ok());
    std::string want = "proxy: " + c.error;
    want.replace(want.find("ADDR"), 4, proxy.Addr());
    EXPECT_EQ(conn.status().message(), want);
  }
}

TEST(Socks5Test, RefusalsBeforeTheConnectRequest) {
  struct Case {
    std::string network, dest, error;
    bool reaches_proxy;
  };
  std::vector<Case> cases = {
      {"udp", "h:1", "proxy: no support for SOCKS5 proxy connections of type udp", false},
      {"tcp", "h", "address h: missing port in address", true},
      {"tcp", "h:http", "proxy: failed to parse port number: http", true},
      {"tcp", "h:0", "proxy: port number out of range: 0", true},
      {"tcp", "h:65536", "proxy: port number out of range: 65536", true},
      {"tcp", std::string(256, 'a') + ":1",
       "proxy: destination hostname too long: " + std::string(256, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    ScriptedProxy proxy([&](int fd, ScriptedProxy& self) {
      self.ReadGreeting(fd);
      WriteAllBytes(fd, bytes({5, 0}));
      self.Read(fd, 1);  // nothing more may come; the client closes
    });
    auto conn = dialerTo(proxy)->Dial(c.network, c.dest);
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().message(), c.error);
    for (int i = 0; i < 200 && c.reaches_proxy && proxy.server.connections_accepted() == 0; ++i) {
      usleep(1000);
    }
    EXPECT_EQ(proxy.server.connections_accepted(), c.reaches_proxy ? 1 : 0);
  }
  // After the greeting exchange, a too long name sends nothing more.
  kit::Signal done;
  ScriptedProxy proxy([&](int fd, ScriptedProxy& self) {
    self.ReadGreeting(fd);
    WriteAllBytes(fd, bytes({5, 0}));
    self.Read(fd, 1);
    done.Fire();
  });
  ASSERT_FALSE(dialerTo(proxy)->Dial("tcp", std::string(256, 'a') + ":1").ok());
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(proxy.Seen(), bytes({5, 1, 0}));
}

TEST(Socks5Test, ForwardDialFailureIsReturnedAsItIs) {
  auto d = std::make_shared<socks5>("", "", "tcp", "127.0.0.1:1", Direct());
  auto conn = d->Dial("tcp", "h:1");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(Socks5Test, SilentProxyIsBoundedByTheCallersDeadline) {
  ScriptedProxy proxy([](int fd, ScriptedProxy&) { ReadExactly(fd, 100); });
  Context ctx{Clock::now() + std::chrono::milliseconds(200)};
  auto conn = dialerTo(proxy)->DialContext(&ctx, "tcp", "h:1");
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "proxy: failed to read greeting from SOCKS5 proxy at " +
                                         proxy.Addr() + ": i/o timeout");
}

}  // namespace
}  // namespace qv::proxy

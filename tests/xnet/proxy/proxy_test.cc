// Proxy descriptions, environment choice and per-host bypass decisions.
// Decisions about non-loopback addresses are checked by which dialer is
// chosen, never by connecting there.
#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "xnet/proxy/socks5.h"
#include "xnet/proxy/url.h"

namespace qv::proxy {
namespace {

// A dialer that only records that it was chosen.
class Marker : public Dialer {
 public:
  explicit Marker(std::string name) : name_(std::move(name)) {}
  qv::Result<Conn> DialContext(const Context*, std::string_view,
                               std::string_view address) override {
    last_ = std::string(address);
    return kit::Error(name_);
  }
  std::string name_;
  std::string last_;
};

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UrlTest, Parses) {
  struct Case {
    std::string raw, scheme, user, password, host, hostname, port, request_uri;
    bool has_user, has_password;
  };
  std::vector<Case> cases = {
      {"SOCKS5://u:p%40ss@proxy1:1081", "socks5", "u", "p@ss", "proxy1:1081", "proxy1", "1081", "/",
       true, true},
      {"http://u@h", "http", "u", "", "h", "h", "", "/", true, false},
      {"https://[::1]:8443/a/b?c=d#frag", "https", "", "", "[::1]:8443", "::1", "8443", "/a/b?c=d",
       false, false},
      {"socks://proxy1", "socks", "", "", "proxy1", "proxy1", "", "/", false, false},
      {"socks://h:abc", "socks", "", "", "h:abc", "h", "abc", "/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseUrl(c.raw);
    ASSERT_TRUE(u.ok()) << u.status().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->has_user, c.has_user);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->has_password, c.has_password);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestUri(), c.request_uri);
  }
}

TEST(UrlTest, ErrorsMaskThePassword) {
  auto u = ParseUrl("http://user:secret@bad host:80");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.status().message(),
            "parse \"http://user:xxxxx@bad host:80\": invalid character \" \" in host name");
  EXPECT_EQ(ParseUrl("://x").status().message(), "parse \"://x\": missing protocol scheme");
  auto ok = ParseUrl("http://user:secret@h:1/x");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Redacted(), "http://user:xxxxx@h:1/x");
}

TEST(FromURLTest, Checks) {
  struct Case {
    std::string raw;
    std::string error;  // "" for success
    std::string addr, user, password;
  };
  std::vector<Case> cases = {
      {"socks5://proxy1:1081", "", "proxy1:1081", "", ""},
      {"socks://proxy1", "", "proxy1:1080", "", ""},
      {"socks5://u@proxy1:1", "", "proxy1:1", "u", ""},
      {"socks5://u:p@[::1]", "", "[::1]:1080", "u", "p"},
      {"socks5://proxy1:65535", "", "proxy1:65535", "", ""},
      {"socks5://proxy1:0", "proxy: invalid port in proxy1:0", "", "", ""},
      {"socks5://proxy1:65536", "proxy: invalid port in proxy1:65536", "", "", ""},
      {"socks5://proxy1:abc", "proxy: invalid port in proxy1:abc", "", "", ""},
      {"socks5://a:b:c", "proxy: invalid Host a:b:c", "", "", ""},
      {"http://proxy1:3128", "proxy: unknown scheme: http", "", "", ""},
      {"ftp://a:b:c", "proxy: invalid Host a:b:c", "", "", ""},
      {"socks5:///nohost", "proxy: invalid URL", "", "", ""},
  };
  auto fwd = std::make_shared<Marker>("forward");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = ParseUrl(c.raw);
    ASSERT_TRUE(u.ok());
    auto d = FromURL(&u.value(), fwd);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.status().message();
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(s->user(), c.user);
    EXPECT_EQ(s->password(), c.password);
    EXPECT_EQ(s->network(), "tcp");
    EXPECT_EQ(s->forward(), fwd);
    EXPECT_EQ(u->host, c.addr);  // the caller's URL gets the default port too
  }
  EXPECT_EQ(FromURL(nullptr, fwd).status().message(), "proxy: invalid URL");
}

TEST(FromEnvironmentTest, TriesTheVariablesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string addr;  // "" for the direct dialer
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{{"SOCKS_SERVER", "proxy1:1081"}, {"ALL_PROXY", "proxy2:2"}}, "proxy1:1081"},
      {{{"ALL_PROXY", "proxy1"}, {"all_proxy", "proxy3:3"}}, "proxy1:1080"},
      {{{"all_proxy", "socks5://proxy3:3"}}, "proxy3:3"},
      {{{"SOCKS_SERVER", "http://proxy1:3128"}, {"ALL_PROXY", "proxy2:2"}}, "proxy2:2"},
      {{{"SOCKS_SERVER", "proxy1:0"}, {"ALL_PROXY", ""}, {"all_proxy", "proxy3:3"}}, "proxy3:3"},
      {{{"SOCKS_SERVER", "::bad"}}, ""},
      {{{"NO_PROXY", "localhost"}}, ""},
  };
  for (const auto& c : cases) {
    auto d = FromEnvironmentUsing(envOf(c.env));
    if (c.addr.empty()) {
      EXPECT_EQ(d, Direct());
      continue;
    }
    auto* s = dynamic_cast<socks5*>(d.get());
    ASSERT_NE(s, nullptr) << c.addr;
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(s->forward(), Direct());
  }
}

TEST(FromEnvironmentTest, NoProxyWrapsTheSocksDialerInAPerHostChoice) {
  for (auto env : std::vector<std::map<std::string, std::string>>{
           {{"SOCKS_SERVER", "proxy1:1081"}, {"NO_PROXY", "db1"}},
           {{"SOCKS_SERVER", "proxy1:1081"}, {"NO_PROXY", ""}, {"no_proxy", "db1"}}}) {
    auto d = FromEnvironmentUsing(envOf(env));
    auto* ph = dynamic_cast<PerHost*>(d.get());
    ASSERT_NE(ph, nullptr);
    EXPECT_NE(dynamic_cast<socks5*>(ph->def().get()), nullptr);
    EXPECT_EQ(ph->bypass(), Direct());
    EXPECT_EQ(ph->dialerForRequest("db1"), ph->bypass());
    EXPECT_EQ(ph->dialerForRequest("db2"), ph->def());
  }
}

TEST(PerHostTest, BypassDecisions) {
  auto proxy = std::make_shared<Marker>("proxy");
  auto direct = std::make_shared<Marker>("direct");
  PerHost ph(proxy, direct);
  ph.AddFromString(
      "localhost, 10.0.0.0/8 ,*.lan,192.168.1.5,db1.,,junk/99, fe80::/10,::ffff:172.16.0.1");
  struct Case {
    const char* host;
    bool bypass;
  };
  std::vector<Case> cases = {
      {"10.1.2.3", true},        {"192.168.1.5", true}, {"lan", true},          {"a.lan", true},
      {"b.a.lan", true},         {"db1", true},         {"localhost", true},    {"fe80::1", true},
      {"::ffff:10.9.9.9", true}, {"172.16.0.1", true},  {"192.168.1.6", false}, {"alpha", false},
      {"LOCALHOST", false},      {"xlan", false},       {"db1.example", false}, {"11.0.0.1", false},
      {"2001:db8::1", false},    {"db1.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ph.dialerForRequest(c.host),
              c.bypass ? std::shared_ptr<Dialer>(direct) : std::shared_ptr<Dialer>(proxy))
        << c.host;
  }
  // Dial splits the address and hands the whole of it to the chosen dialer.
  EXPECT_EQ(ph.Dial("tcp", "a.lan:443").status().message(), "direct");
  EXPECT_EQ(direct->last_, "a.lan:443");
  EXPECT_EQ(ph.Dial("tcp", "[2001:db8::1]:80").status().message(), "proxy");
  EXPECT_EQ(proxy->last_, "[2001:db8::1]:80");
  EXPECT_EQ(ph.Dial("tcp", "nohostport").status().message(),
            "address nohostport: missing port in address");
}

TEST(PerHostTest, ZonesAndHostsNormalise) {
  auto proxy = std::make_shared<Marker>("proxy");
  auto direct = std::make_shared<Marker>("direct");
  for (const char* zone : {"*.lan", ".lan", "lan."}) {
    PerHost ph(proxy, direct);
    ph.AddZone(std::string_view(zone).substr(zone[0] == '*' ? 1 : 0));
    EXPECT_EQ(ph.dialerForRequest("lan"), direct) << zone;
    EXPECT_EQ(ph.dialerForRequest("x.lan"), direct) << zone;
    EXPECT_EQ(ph.dialerForRequest("xlan"), proxy) << zone;
  }
  // In a list only "*." makes a zone; anything else is one exact host.
  struct Case {
    const char* item;
    bool lan, x_lan;
  };
  for (const Case& c :
       std::vector<Case>{{"*.lan", true, true}, {"lan.", true, false}, {".lan", false, false}}) {
    PerHost ph(proxy, direct);
    ph.AddFromString(c.item);
    EXPECT_EQ(ph.dialerForRequest("lan") == direct, c.lan) << c.item;
    EXPECT_EQ(ph.dialerForRequest("x.lan") == direct, c.x_lan) << c.item;
  }
}

TEST(ParsePortNumberTest, SignedDigitsWithinTheCap) {
  struct Case {
    std::string in;
    size_t max;
    bool ok;
    long want;
  };
  const Case cases[] = {
      {"80", 9, true, 80},
      {"+80", 9, true, 80},
      {"-1", 9, true, -1},
      {"007", 9, true, 7},
      {"123456789", 9, true, 123456789},
      {"1234567890", 9, false, 0},
      {"1234567890", 18, true, 1234567890},
      {"", 9, false, 0},
      {"+", 9, false, 0},
      {"+-5", 9, false, 0},
      {"--5", 9, false, 0},
      {"8o", 9, false, 0},
      {" 80", 9, false, 0},
      {"0x1", 9, false, 0},
  };
  for (const Case& c : cases) {
    long got = 0;
    EXPECT_EQ(ParsePortNumber(c.in, c.max, &got), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(SplitHostPortTest, Cases) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* error;
  };
  std::vector<Case> cases = {
      {"h:80", "h", "80", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {":80", "", "80", nullptr},
      {"h", nullptr, nullptr, "address h: missing port in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1", nullptr, nullptr, "address [::1: missing ']' in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    std::string h, p;
    auto s = SplitHostPort(c.in, &h, &p);
    if (c.error) {
      EXPECT_EQ(s.message(), c.error);
    } else {
      ASSERT_TRUE(s.ok()) << c.in;
      EXPECT_EQ(h, c.host);
      EXPECT_EQ(p, c.port);
    }
  }
}

}  // namespace
}  // namespace qv::proxy

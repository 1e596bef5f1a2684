/*
 * Turns proxy settings into a Dialer and decides for a destination whether it goes through the
 * proxy. A setting passes from the environment through fromEnvironment and ParseUrl to FromURL,
 * which wraps the direct dialer in a socks5; a non-empty NO_PROXY list puts a PerHost around that,
 * with the direct dialer as its bypass. A PerHost must be filled before tasks dial through it,
 * because its lists have no lock. The direct dialer is shared by the whole process and guarded by
 * g_direct_mu.
 */
#include "xnet/proxy/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/kit/mutex.h"
#include "xnet/proxy/socks5.h"

namespace qv::proxy {
namespace {

// Connects without a time-out of its own; the caller's context still bounds it.
class systemDialer : public Dialer {
 public:
  qv::Result<Conn> DialContext(const Context* ctx, std::string_view network,
                               std::string_view address) override {
    // The zero means no connect limit here, and 15 seconds is the keep-alive period.
    return DialTcp(ctx, network, address, std::chrono::nanoseconds(0), std::chrono::seconds(15));
  }
};

kit::Mutex g_direct_mu;
// The slot is allocated once and never freed, so code that still dials while static objects are
// being destroyed finds it alive.
std::shared_ptr<Dialer>& directSlot() REQUIRES(g_direct_mu) {
  static auto* slot = new std::shared_ptr<Dialer>(std::make_shared<systemDialer>());
  return *slot;
}

std::string_view trimSpace(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool hasV4Form(const IP& ip) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

}  // namespace

// Returns a copy of the pointer made under the lock. A later SetDirect does not reach dialers that
// already hold the old one, such as the PerHost built in fromEnvironment.
std::shared_ptr<Dialer> Direct() {
  kit::MutexLock l(g_direct_mu);
  return directSlot();
}

void SetDirect(std::shared_ptr<Dialer> d) {
  kit::MutexLock l(g_direct_mu);
  directSlot() = std::move(d);
}

qv::Result<std::shared_ptr<Dialer>> FromURL(Url* u, std::shared_ptr<Dialer> forward) {
  if (u == nullptr || u->host.empty() || u->scheme.empty()) return kit::Error("proxy: invalid URL");
  std::string user, password;
  if (u->has_user) {
    user = u->user;
    if (u->has_password) password = u->password;
  }
  std::string host, port;
  // A host that does not split is tried again with the default port, so "proxy" becomes
  // "proxy:1080". If that fails too, the missing port was not the trouble and the host is refused.
  // The new host is written back to u before the scheme is looked at, so u can change even when
  // the call fails.
  if (!SplitHostPort(u->host, &host, &port).ok()) {
    if (!SplitHostPort(u->host + ":1080", &host, &port).ok()) {
      return kit::Error("proxy: invalid Host " + u->host);
    }
    u->host += ":1080";
  } else {
    long p = 0;
    // Nine digits fit a long on any platform, so a large number such as 70000 parses and is then
    // refused by the range test. A sign parses too, which is why p < 1 has to catch "-80".
    if (!ParsePortNumber(port, 9, &p) || p < 1 || p > 65535)
      return kit::Error("proxy: invalid port in " + u->host);
  }
  if (u->scheme == "socks" || u->scheme == "socks5") {
    return std::shared_ptr<Dialer>(
        std::make_shared<socks5>(user, password, "tcp", u->host, std::move(forward)));
  }
  return kit::Error("proxy: unknown scheme: " + u->scheme);
}

std::string OsGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

std::shared_ptr<Dialer> fromEnvironment(const std::string& name, const Getenv& getenv) {
  std::string value = getenv(name);
  if (value.empty()) return nullptr;
  // Without the prefix, "localhost:1080" would parse as scheme "localhost" with opaque text "1080"
  // and no host, and FromURL would refuse it.
  if (value.find("://") == std::string::npos) value = "socks://" + value;
  auto u = ParseUrl(value);
  if (!u.ok()) return nullptr;
  auto d = FromURL(&u.value(), Direct());
  if (!d.ok()) return nullptr;
  std::string no_proxy = getenv("NO_PROXY");
  if (no_proxy.empty()) no_proxy = getenv("no_proxy");
  if (no_proxy.empty()) return d.value();
  // Both the proxy dialer and the bypass start from Direct(), so excepted hosts are dialed as if
  // no proxy were set.
  auto ph = std::make_shared<PerHost>(d.value(), Direct());
  ph->AddFromString(no_proxy);
  return ph;
}

std::shared_ptr<Dialer> FromEnvironmentUsing(const Getenv& getenv) {
  // The order is the precedence. A variable with an unusable value counts as unset, and the next
  // one is tried.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    if (auto d = fromEnvironment(name, getenv)) return d;
  }
  return Direct();
}

std::shared_ptr<Dialer> FromEnvironment() { return FromEnvironmentUsing(OsGetenv); }

bool ParseIP(std::string_view text, IP* ip) {
  std::string s(text);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) {
    *ip = IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, buf[0], buf[1], buf[2], buf[3]};
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::memcpy(ip->data(), buf, 16);
    return true;
  }
  return false;
}

bool ParseCIDR(std::string_view text, IPNet* net) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  // At most three digits keep n at 999 or below, so the sum below cannot overflow.
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // "/0" is valid, but "/08" is not.
  if (bits.size() > 1 && bits[0] == '0') return false;
  uint8_t buf[16];
  IPNet out{};
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    if (n > 32) return false;
    out.ip = IP{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, buf[0], buf[1], buf[2], buf[3]};
    // The prefix is counted from the start of the 16-byte form, so the 96 bits of the mapped
    // prefix are added: /12 becomes 108.
    out.bits = n + 96;
    out.is_v4 = true;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    if (n > 128) return false;
    std::memcpy(out.ip.data(), buf, 16);
    out.bits = n;
    out.is_v4 = false;
  } else {
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    int keep = out.bits - i * 8;
    if (keep >= 8) continue;
    out.ip[i] = keep <= 0 ? 0 : static_cast<uint8_t>(out.ip[i] & (0xff << (8 - keep)));
  }
  *net = out;
  return true;
}

bool IPNet::Contains(const IP& other) const {
  // An IPv4 range holds only addresses with an IPv4 form; an IPv6 range
  // never holds them.
  if (is_v4 != hasV4Form(other)) return false;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep <= 0) break;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    // Only other is masked, so ip must already be; a network with host bits left set would match
    // nothing.
    if ((other[i] & mask) != ip[i]) return false;
  }
  return true;
}

qv::Result<Conn> PerHost::DialContext(const Context* ctx, std::string_view network,
                                      std::string_view address) {
  std::string host, port;
  if (auto s = SplitHostPort(address, &host, &port); !s.ok()) return s;
  // The split serves the choice alone; the chosen dialer gets the address as it came, port
  // included.
  return dialerForRequest(host)->DialContext(ctx, network, address);
}

std::shared_ptr<Dialer> PerHost::dialerForRequest(std::string_view host) const {
  IP ip;
  if (ParseIP(host, &ip)) {
    for (const auto& n : bypassNetworks_) {
      if (n.Contains(ip)) return bypass_;
    }
    for (const auto& b : bypassIPs_) {
      if (b == ip) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypassZones_) {
    // Zones start with a dot, so ".corp" matches "a.corp" but not "mycorp". The second test drops
    // that dot to match "corp" itself; AddZone guarantees there is one to drop.
    if (host.size() >= zone.size() && host.substr(host.size() - zone.size()) == zone)
      return bypass_;
    if (host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypassHosts_) {
    if (h == host) return bypass_;
  }
  return def_;
}

void PerHost::AddFromString(std::string_view s) {
  while (true) {
    size_t comma = s.find(',');
    std::string_view item = trimSpace(s.substr(0, comma));
    if (!item.empty()) {
      IPNet net;
      IP ip;
      if (item.find('/') != std::string_view::npos) {
        // A malformed range is dropped silently, and the rest of the list still counts.
        if (ParseCIDR(item, &net)) AddNetwork(net);
      } else if (ParseIP(item, &ip)) {
        AddIP(ip);
      } else if (item.substr(0, 2) == "*.") {
        // Drops the star but keeps the dot, so "*.corp" is added as ".corp".
        AddZone(item.substr(1));
      } else {
        AddHost(item);
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
}

void PerHost::AddZone(std::string_view zone) {
  if (!zone.empty() && zone.back() == '.') zone.remove_suffix(1);
  std::string z(zone);
  if (z.empty() || z[0] != '.') z = "." + z;
  bypassZones_.push_back(z);
}

void PerHost::AddHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  bypassHosts_.emplace_back(host);
}

bool ParsePortNumber(std::string_view s, size_t max_digits, long* out) {
  std::string_view digits = s;
  // The sign is taken off first and does not count towards max_digits. The digit test after it
  // refuses a second sign as in "+-5", whose minus from_chars would otherwise accept.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > max_digits || digits[0] < '0' || digits[0] > '9')
    return false;
  long v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit, so "80x" is caught by comparing end with the end of
  // the text.
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  *out = s[0] == '-' ? -v : v;
  return true;
}

}  // namespace qv::proxy

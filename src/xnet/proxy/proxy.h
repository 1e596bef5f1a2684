// Proxy selection: turns a proxy description into a Dialer. FromURL builds
// a SOCKS5 dialer from a "socks"/"socks5" URL; FromEnvironment reads
// SOCKS_SERVER, ALL_PROXY and all_proxy (with NO_PROXY/no_proxy exceptions);
// PerHost picks between a proxy and the direct dialer by destination.
// HTTP proxies are the transport's business (xnet), not this package's.
//
// Dialers are immutable once built and safe to use from any task.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/status.h"
#include "xnet/proxy/conn.h"
#include "xnet/proxy/url.h"

namespace qv::proxy {

// One operation: connect to address ("host:port") over network ("tcp").
// DialContext bounds the whole dial by ctx's deadline when ctx is given.
class Dialer {
 public:
  virtual ~Dialer() = default;
  qv::Result<Conn> Dial(std::string_view network, std::string_view address) {
    return DialContext(nullptr, network, address);
  }
  virtual qv::Result<Conn> DialContext(const Context* ctx, std::string_view network,
                                       std::string_view address) = 0;
};

// The process-wide direct dialer: a plain system dialer without time-outs
// until network set-up installs its own. Thread-safe.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> d);

struct Auth {
  std::string User;
  std::string Password;
};

// Builds a dialer for u. Scheme "socks"/"socks5" gives a SOCKS5 dialer
// through forward. u's host gets ":1080" appended when it has no port.
qv::Result<std::shared_ptr<Dialer>> FromURL(Url* u, std::shared_ptr<Dialer> forward);

// Environment lookup; returns "" for unset variables.
using Getenv = std::function<std::string(const std::string&)>;
std::string OsGetenv(const std::string& name);

// The first SOCKS dialer the environment yields, or the direct dialer.
std::shared_ptr<Dialer> FromEnvironment();
std::shared_ptr<Dialer> FromEnvironmentUsing(const Getenv& getenv);
// One variable's dialer, or nullptr when it is unset or unusable.
std::shared_ptr<Dialer> fromEnvironment(const std::string& name, const Getenv& getenv);

// An IP address as 16 bytes (IPv4 in its IPv4-mapped form).
using IP = std::array<uint8_t, 16>;
bool ParseIP(std::string_view text, IP* ip);

// A port number as written in an address: decimal digits, at most
// max_digits of them, after an optional sign. The range is the caller's.
bool ParsePortNumber(std::string_view s, size_t max_digits, long* out);
struct IPNet {
  IP ip;       // masked network address, 16-byte form
  int bits;    // prefix length within the 16-byte form
  bool is_v4;  // written as an IPv4 range
  bool Contains(const IP& ip) const;
};
bool ParseCIDR(std::string_view text, IPNet* net);

// Chooses def or bypass by destination; filled once, then only read.
class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  qv::Result<Conn> DialContext(const Context* ctx, std::string_view network,
                               std::string_view address) override;
  std::shared_ptr<Dialer> dialerForRequest(std::string_view host) const;

  void AddFromString(std::string_view s);
  void AddNetwork(const IPNet& net) { bypassNetworks_.push_back(net); }
  void AddIP(const IP& ip) { bypassIPs_.push_back(ip); }
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);

  const std::shared_ptr<Dialer>& def() const { return def_; }
  const std::shared_ptr<Dialer>& bypass() const { return bypass_; }

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypassNetworks_;
  std::vector<IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

}  // namespace qv::proxy

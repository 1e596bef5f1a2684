/*
 * Reads the proxy variables once into match lists, then decides for each request whether it goes
 * through a proxy. From() sorts the exceptions into a bypass flag, address ranges, single
 * addresses and domain suffixes, trying those forms in that order. ProxyFor() picks the proxy
 * value by scheme, lets useProxy() check the target against the lists, and parses the value only
 * after that. A malformed proxy value therefore fails just the requests that would have used it.
 */
#include "xnet/env_proxy.h"

#include <cctype>

#include "core/codec/text.h"

namespace qv::xnet {
namespace {

std::string firstSet(const proxy::Getenv& getenv, const char* upper, const char* lowername) {
  std::string v = getenv(upper);
  if (v.empty()) v = getenv(lowername);
  return v;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool isLoopback(const proxy::IP& ip) {
  static const proxy::IP kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kV6Loopback) return true;
  proxy::IPNet v4;
  proxy::ParseCIDR("127.0.0.0/8", &v4);
  return v4.Contains(ip);
}

}  // namespace

EnvProxy EnvProxy::From(const proxy::Getenv& getenv) {
  EnvProxy e;
  e.http_proxy_ = firstSet(getenv, "HTTP_PROXY", "http_proxy");
  e.https_proxy_ = firstSet(getenv, "HTTPS_PROXY", "https_proxy");
  std::string no_proxy = firstSet(getenv, "NO_PROXY", "no_proxy");
  auto add = [&e](std::string p) {
    if (p.empty()) return;
    // A lone "*" turns the proxy off for every host; later entries are still read but no longer
    // change the outcome.
    if (p == "*") {
      e.bypass_all_ = true;
      return;
    }
    proxy::IPNet net;
    if (proxy::ParseCIDR(p, &net)) {
      e.cidrs_.push_back(net);
      return;
    }
    std::string phost, pport;
    if (proxy::SplitHostPort(p, &phost, &pport).ok()) {
      if (phost.empty()) return;
      if (phost.front() == '[' && phost.back() == ']') phost = phost.substr(1, phost.size() - 2);
    } else {
      // An entry that does not split into host and port is taken whole, and its empty port matches
      // every port.
      phost = p;
      pport.clear();
    }
    proxy::IP ip;
    if (proxy::ParseIP(phost, &ip)) {
      e.ips_.push_back({ip, pport});
      return;
    }
    if (phost.empty()) return;
    // "*.example.com" becomes ".example.com" and covers subdomains only. Plain "example.com" gets
    // the same dot but also sets match_host, so it covers example.com itself as well.
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool match_host = false;
    if (phost[0] != '.') {
      match_host = true;
      phost = "." + phost;
    }
    e.domains_.push_back({phost, pport, match_host});
  };
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Entries are lower-cased because useProxy() compares bytes and ProxyFor() passes it a
    // lower-cased host. Empty entries, as from a doubled comma, are dropped by add().
    add(codec::AsciiLower(trim(rest.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return e;
}

bool EnvProxy::useProxy(const std::string& host, const std::string& port) const {
  if (host == "localhost") return false;
  proxy::IP ip;
  bool is_ip = proxy::ParseIP(host, &ip);
  if (is_ip && isLoopback(ip)) return false;
  if (bypass_all_) return false;
  if (is_ip) {
    for (const auto& n : cidrs_) {
      if (n.Contains(ip)) return false;
    }
    for (const auto& m : ips_) {
      if (m.ip == ip && (m.port.empty() || m.port == port)) return false;
    }
  }
  for (const auto& m : domains_) {
    // The stored leading dot ties the match to a label boundary: "badexample.com" ends in
    // "dexample.com", not ".example.com". The size test comes first because the unsigned
    // subtraction would wrap for a shorter host.
    bool suffix = host.size() >= m.host.size() &&
                  host.compare(host.size() - m.host.size(), m.host.size(), m.host) == 0;
    if (suffix || (m.match_host && host == m.host.substr(1))) {
      if (m.port.empty() || m.port == port) return false;
    }
  }
  return true;
}

qv::Result<std::optional<proxy::Url>> EnvProxy::ProxyFor(const proxy::Url& u) const {
  std::string value;
  if (u.scheme == "https") value = https_proxy_;
  if (value.empty()) value = http_proxy_;
  if (value.empty()) return std::optional<proxy::Url>();
  std::string port = u.Port();
  // The default port is filled in so that exceptions with a port can match: "example.com:443"
  // covers an https URL that names no port.
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  if (!useProxy(codec::AsciiLower(u.Hostname()), port)) return std::optional<proxy::Url>();
  auto parsed = proxy::ParseUrl(value);
  // A value without a scheme, such as "localhost:3128", is tried again as an http URL. If that
  // fails too, the first result stands and is judged below.
  if (!parsed.ok() || parsed->scheme.empty() || parsed->host.empty()) {
    auto again = proxy::ParseUrl("http://" + value);
    if (again.ok()) parsed = again;
  }
  if (!parsed.ok())
    return kit::Error("invalid proxy address " +
                      codec::RedactUrlPassword(value, codec::UrlScheme::kAnyScheme) + ": " +
                      parsed.status().message());
  const std::string& s = parsed->scheme;
  if (s != "http" && s != "https" && s != "socks5" && s != "socks5h") {
    return kit::Error("invalid proxy address " + parsed->Redacted() + ": unsupported scheme \"" +
                      s + "\"");
  }
  return std::optional<proxy::Url>(std::move(parsed).value());
}

}  // namespace qv::xnet

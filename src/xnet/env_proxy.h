// HTTP proxy choice from the conventional environment variables, used by the
// transport when the proxy URI is "auto" and no SOCKS proxy is configured:
// HTTPS_PROXY/https_proxy for "https" requests (falling back to
// HTTP_PROXY/http_proxy), HTTP_PROXY/http_proxy for the others, and
// NO_PROXY/no_proxy exceptions. The upper-case name wins; requests to the
// local host are never proxied. Read once, then immutable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kit/status.h"
#include "xnet/proxy/proxy.h"
#include "xnet/proxy/url.h"

namespace qv::xnet {

class EnvProxy {
 public:
  static EnvProxy From(const proxy::Getenv& getenv);

  // The proxy for a request to u (scheme, host, port already known), or
  // nullopt for a direct connection. An unusable proxy value is an error.
  qv::Result<std::optional<proxy::Url>> ProxyFor(const proxy::Url& u) const;

 private:
  bool useProxy(const std::string& host, const std::string& port) const;

  std::string http_proxy_;
  std::string https_proxy_;
  bool bypass_all_ = false;
  struct IPMatch {
    proxy::IP ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // begins with "."
    std::string port;
    bool match_host;  // also matches host without the leading "."
  };
  std::vector<proxy::IPNet> cidrs_;
  std::vector<IPMatch> ips_;
  std::vector<DomainMatch> domains_;
};

}  // namespace qv::xnet

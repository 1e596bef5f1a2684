// The agent's HTTP client: one process-wide transport with pooled, kept-alive
// HTTP/1.1 connections, TLS trust as set up by NetSetup, proxy choice and
// per-phase time-outs. Safe to use from any number of tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/status.h"

namespace qv::xnet {

struct Header {
  std::string name, value;
};

struct HttpRequest {
  std::string method;                        // "GET", "POST", ... sent as given
  std::string url;                           // absolute http:// or https:// URL
  std::vector<Header> headers;               // sent in this order
  std::string body;                          // sent with Content-Length when non-empty
  std::chrono::milliseconds timeout{60000};  // overall limit; when it fires the transport logs the
                                             // two CancelRequest warnings and fails the request
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // status text with code, e.g. "404 Not Found"
  std::vector<Header> headers;
  std::string Get(std::string_view name) const;  // case-insensitive header lookup, "" if absent
  int64_t content_length = -1;  // declared length; -1 unknown (also when a gzip answer was decoded)
  std::string body;             // decoded body bytes that arrived (bounded; see xnet)
  qv::Status body_status;       // non-ok when reading the body failed midway (e.g. "unexpected
                                // EOF", too large); body then holds what arrived
};

// Sends through the process-wide transport (direct, OS trust roots until NetSetup installs its
// settings). A request on a reused connection that fails before any answer is sent again on a
// new one only when none of it had been written or it is a GET or HEAD. A 101 answer is an
// error. Adds "Accept-Encoding: gzip" unless the request sets it, decodes gzip answers, never
// follows redirects (a 3xx comes back as a normal response). Errors: dial/TLS/time-out/malformed
// URL, no response.
qv::Result<HttpResponse> Send(const HttpRequest& req);

// The checks Send makes before anything goes out (URL, scheme, host, method,
// header texts), with the same errors. A request that fails them is never
// sent; one that passes may still fail to reach its server.
qv::Status CheckRequest(const HttpRequest& req);

// Builds the process-wide transport from the proxy-uri, override-os-certs and skip-certs options
// and installs it. Called once during start-up.
qv::Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

}  // namespace qv::xnet

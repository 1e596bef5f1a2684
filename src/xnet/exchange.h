// One request/response exchange on a connection of the transport, and the
// request's checks and wire form; not for use outside src/xnet/.
#pragma once

#include <chrono>
#include <string>

#include "core/kit/status.h"
#include "xnet/conn_internal.h"
#include "xnet/http.h"
#include "xnet/proxy/url.h"

namespace qv::xnet::internal {

// "<Op> \"<redacted URL>\": <why>".
std::string FailText(const HttpRequest& req, const proxy::Url& u, const std::string& why);
// "Basic <base64 of user:password>" of a proxy URL.
std::string BasicAuth(const proxy::Url& u);

// Everything about a request that can be judged before sending it: the URL
// parses, has the scheme http or https and a host; the method is a token;
// header names and values hold no line breaks. Fills *out with the URL.
Status CheckRequest(const HttpRequest& req, proxy::Url* out);

// A request as it goes on the wire.
struct Wire {
  std::string text;
  bool head = false;        // a HEAD request: the answer has no body
  bool gzip_asked = false;  // we added "Accept-Encoding: gzip"
  bool close = false;       // the caller asked for "Connection: close"
};
// The request to u; in absolute form with the proxy's credentials (unless
// the caller sends its own) when via_proxy is given.
Wire BuildWire(const HttpRequest& req, const proxy::Url& u, const proxy::Url* via_proxy);

enum class Timeout { kNone, kPhase, kOverall };

// Outcome of one attempt on one connection.
struct Outcome {
  Status status;  // failure before a response came back
  Timeout timeout = Timeout::kNone;
  bool written = false;   // some byte of the request left
  bool answered = false;  // some byte of the answer arrived
  bool keep = false;      // the connection may go back to the pool
  HttpResponse resp;
};

// Writes the request and reads its answer: the headers within
// response_header (bounded by the deadline), the body within the deadline.
void Exchange(Connection& c, const Wire& w, Clock::time_point deadline,
              std::chrono::nanoseconds response_header, Outcome* out);

}  // namespace qv::xnet::internal

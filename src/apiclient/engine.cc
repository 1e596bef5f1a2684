#include "apiclient/engine.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "apiclient/answer.h"
#include "core/codec/bytes.h"
#include "core/codec/text.h"
#include "xnet/http.h"

namespace qv::apiclient {
namespace {

// The process-wide base URI. Set once during start-up; guarded because
// tests set it while earlier tests' tasks may still be winding down.
struct BaseURIHolder {
  kit::Mutex mu;
  std::string uri GUARDED_BY(mu) = kDefaultBaseURI;
};

BaseURIHolder& baseURIHolder() {
  static auto* h = new BaseURIHolder();  // never destroyed: used until exit
  return *h;
}

// Every client made by NewClient, for the process-wide GetStats. Clients
// are never removed. Lock order: mu, then each client's statsMux_.
struct Registry {
  kit::Mutex mu;
  std::vector<std::shared_ptr<const Engine>> engines GUARDED_BY(mu);
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: clients live until exit
  return *r;
}

std::map<std::string, std::string> defaultHeaders(const std::string& token) {
  return {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string("nimbrel-api-client/") + kClientVersion},
  };
}

// The checks a request URL must pass before anything is sent: no control
// characters, well-formed percent escapes, a numeric port.
Status checkURL(const std::string& url) {
  const auto fail = [&](std::string_view why) {
    return kit::Error("parse " + fmt::Quote(url) + ": " + std::string(why));
  };
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return fail("invalid control character in URL");
  }
  if (size_t bad = codec::FindBadPercentEscape(url); bad != std::string::npos) {
    return fail("invalid URL escape " + fmt::Quote(url.substr(bad, 3)));
  }
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Status();
  const size_t host_begin = scheme_end + 3;
  const size_t host_end = std::min(url.find_first_of("/?#", host_begin), url.size());
  std::string_view authority(url.data() + host_begin, host_end - host_begin);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid port " + fmt::Quote(std::string(":") + std::string(port)) +
                  " after host");
    }
  }
  return Status();
}

// The redirect target as an absolute URL where it can be made one.
std::string resolveLocation(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  const size_t scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return loc;
  const size_t path_begin = std::min(base.find_first_of("/?#", scheme_end + 3), base.size());
  if (loc.rfind("//", 0) == 0) return base.substr(0, scheme_end + 1) + loc;
  if (!loc.empty() && loc[0] == '/') return base.substr(0, path_begin) + loc;
  const size_t query = std::min(base.find_first_of("?#", path_begin), base.size());
  std::string dir = base.substr(0, query);
  const size_t slash = dir.rfind('/');
  if (slash == std::string::npos || slash < path_begin)
    return base.substr(0, path_begin) + "/" + loc;
  return dir.substr(0, slash + 1) + loc;
}

// Dry-run mutes every method written in capitals other than "GET" and
// "HEAD"; a method in any other spelling ("post") is not a write this
// client recognises and goes out as given.
bool isMutedMethod(std::string_view method) {
  if (method.empty() || method == "GET" || method == "HEAD") return false;
  return std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// The key under which a request's bytes are counted: the first segment of
// the path, or "_" when there is none.
std::string segmentKey(std::string_view path) {
  std::string key;
  if (path.size() > 1 && path[0] == '/') {
    std::string_view rest = path.substr(1);
    key = std::string(rest.substr(0, rest.find('/')));
  }
  return key.empty() ? "_" : key;
}

// The unexpected-payload sample: the first 50 bytes with everything
// outside printable ASCII shown as ".".
std::string payloadSample(std::string_view body) {
  std::string s(body.substr(0, 50));
  for (char& c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) c = '.';
  }
  return s;
}

// Dry-run: a write is answered here with "200 OK"; nothing is sent or
// counted.
Reply dryRunReply() {
  xnet::HttpResponse a;
  a.status_code = 200;
  a.status = "200 OK";
  a.content_length = 0;
  return Reply{std::move(a), Status()};
}

// A request body as it goes out.
struct Payload {
  std::string content_type = "application/json";
  std::string content_encoding;  // none when empty
  std::string data;
};

Result<Payload> streamPayload(const Stream& s) {
  Payload p{s.content_type, s.content_encoding, {}};
  if (!s.gzip_it) {
    p.data = s.data;
    return p;
  }
  Result<std::string> z = codec::Gzip(s.data);
  if (!z.ok()) return z.status();
  p.data = std::move(*z);
  p.content_encoding = "gzip";
  return p;
}

// A value is written as JSON and sent gzip-compressed; a stream is
// compressed when it asks for it.
Result<Payload> preparePayload(const Body& body) {
  switch (body.kind()) {
    case Body::Kind::kJson:
      if (!body.json().ok()) return body.json().status();
      return streamPayload(Stream{*body.json(), "application/json", "", true});
    case Body::Kind::kStream:
      return streamPayload(body.stream());
    case Body::Kind::kNone:
      break;
  }
  return Payload{};
}

// A request the transport would refuse to send (bad URL, scheme, method or
// header) is not created, and so not counted.
Result<xnet::HttpRequest> buildRequest(std::string_view method, const std::string& url,
                                       const std::map<std::string, std::string>& headers,
                                       Payload payload, std::chrono::milliseconds timeout) {
  if (Status s = checkURL(url); !s.ok()) return s;
  xnet::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  for (const auto& [name, value] : headers) req.headers.push_back(xnet::Header{name, value});
  req.headers.push_back(xnet::Header{"Content-Type", std::move(payload.content_type)});
  if (!payload.content_encoding.empty())
    req.headers.push_back(xnet::Header{"Content-Encoding", std::move(payload.content_encoding)});
  req.body = std::move(payload.data);
  if (Status s = xnet::CheckRequest(req); !s.ok()) return s;
  // The overall limit: the transport cancels the request when it fires.
  req.timeout = timeout;
  return req;
}

// One request handed to the transport: the answer, when one came back (its
// body read whole, bounded, by the transport), and the failure of the
// exchange.
struct Exchange {
  std::optional<xnet::HttpResponse> resp;
  Status err;
};

// Sends req. Redirects are never followed: a redirect answer comes back
// with the error; so does any other status above 299.
Exchange send(const xnet::HttpRequest& req, uint64_t bytes) {
  Result<xnet::HttpResponse> sent = xnet::Send(req);
  if (!sent.ok()) return Exchange{std::nullopt, sent.status()};
  Exchange x{std::move(*sent), Status()};
  const xnet::HttpResponse& resp = *x.resp;
  const std::string loc = resp.Get("Location");
  if (isRedirect(resp.status_code) && !loc.empty()) {
    x.err = kit::Error(codec::OperationName(req.method, codec::FirstLetter::kAsWritten) + " " +
                       fmt::Quote(resolveLocation(req.url, loc)) + ": " + kNoRedirects);
  } else if (resp.status_code > 299) {
    x.err = kit::Error("HTTP Status Code: " + resp.status + " [sending " + std::to_string(bytes) +
                       " bytes]");
  }
  return x;
}

// Hands the answer, whatever its status code, to the caller's sink when the
// caller gave one and the answer can have a body. Returns whether it did; a
// decoding failure becomes the request's error unless one came first.
bool decodeAnswer(const xnet::HttpResponse& resp, std::string_view method, const ResultSink* result,
                  Status& err) {
  if (result == nullptr || !*result || resp.content_length == 0 || method == "HEAD") return false;
  Answer a = DecodeAnswer(resp.body, resp.body_status);
  Status derr = a.status;
  if (derr.ok()) derr = (*result)(a.value);
  if (!derr.ok() && err.ok() && (!a.end_of_input || resp.content_length > 0)) err = derr;
  return true;
}

}  // namespace

void SetBaseURI(std::string uri) {
  BaseURIHolder& h = baseURIHolder();
  kit::MutexLock l(h.mu);
  h.uri = std::move(uri);
}

std::string BaseURI() {
  BaseURIHolder& h = baseURIHolder();
  kit::MutexLock l(h.mu);
  return h.uri;
}

std::string buildQueryString(const Params& params) {
  if (params.empty()) return "";
  std::string out = "?";
  bool first = true;
  for (const auto& [name, value] : params) {  // std::map: ascending names
    if (!first) out.push_back('&');
    first = false;
    out += codec::PercentEncode(name, codec::PercentKeep::kQueryForm);
    out.push_back('=');
    out += codec::PercentEncode(value, codec::PercentKeep::kQueryForm);
  }
  return out;
}

Body Body::Json(Result<std::string> encoded) {
  Body b;
  b.kind_ = Kind::kJson;
  b.json_ = std::move(encoded);
  return b;
}

Body Body::FromStream(Stream s) {
  Body b;
  b.kind_ = Kind::kStream;
  b.stream_ = std::move(s);
  return b;
}

Engine::Engine(std::string token) : token_(std::move(token)), headers_(defaultHeaders(token_)) {}

void Engine::SetReadOnly(bool read_only) {
  kit::MutexLock l(settingsMux_);
  readOnly_ = read_only;
}

bool Engine::ReadOnly() const {
  kit::MutexLock l(settingsMux_);
  return readOnly_;
}

void Engine::SetLog(std::shared_ptr<Logger> log) {
  kit::MutexLock l(settingsMux_);
  log_ = std::move(log);
}

void Engine::SetTimeout(std::chrono::milliseconds timeout) {
  kit::MutexLock l(settingsMux_);
  timeout_ = timeout;
}

std::map<std::string, std::string> Engine::Headers() const { return headers_; }

Stats Engine::GetStats() const {
  Stats s;
  kit::MutexLock l(statsMux_);
  s.requests = requestCount_;
  for (const auto& [key, n] : bytesSent_) s.bytes += n;
  s.bytes_by_segment = bytesSent_;
  return s;
}

void Engine::AddStatsTo(Stats& sum) const {
  kit::MutexLock l(statsMux_);
  sum.requests += requestCount_;
  for (const auto& [key, n] : bytesSent_) {
    sum.bytes += n;
    sum.bytes_by_segment[key] += n;
  }
}

void Engine::count(std::string_view path, uint64_t bytes) {
  kit::MutexLock l(statsMux_);
  ++requestCount_;
  if (bytes != 0) bytesSent_[segmentKey(path)] += bytes;
}

Engine::Settings Engine::settings() const {
  kit::MutexLock l(settingsMux_);
  return Settings{readOnly_, log_, timeout_};
}

Reply Engine::makeRequest(std::string_view method, std::string_view path, const Params& params,
                          const Body& body, const ResultSink* result) {
  const Settings set = settings();
  if (set.read_only && isMutedMethod(method)) return dryRunReply();

  Result<Payload> payload = preparePayload(body);
  if (!payload.ok()) return Reply{std::nullopt, payload.status()};
  const uint64_t bytes = payload->data.size();
  const std::string url =
      BaseURI() + "/" + kVersionSegment + std::string(path) + buildQueryString(params);
  Result<xnet::HttpRequest> req =
      buildRequest(method, url, headers_, std::move(*payload), set.timeout);
  if (!req.ok()) return Reply{std::nullopt, req.status()};

  Exchange x = send(*req, bytes);
  const bool decoded = x.resp && decodeAnswer(*x.resp, method, result, x.err);
  // Every request that was handed to the transport counts.
  count(path, bytes);

  // An answer nobody asked for is worth a warning.
  if (x.resp && x.err.ok() && !decoded && set.log && !x.resp->body.empty() &&
      x.resp->body_status.ok()) {
    set.log->Warnf("%s %s unexpected payload[%d] %q", method, path, x.resp->body.size(),
                   payloadSample(x.resp->body));
  }
  return Reply{std::move(x.resp), x.err};
}

void RegisterForStats(std::shared_ptr<const Engine> e) {
  Registry& r = registry();
  kit::MutexLock l(r.mu);
  r.engines.push_back(std::move(e));
}

Stats GetStats() {
  Stats total;
  GetStats(total);
  return total;
}

void GetStats(Stats& into) {
  into.requests = 0;
  into.bytes = 0;
  for (auto& entry : into.bytes_by_segment) entry.second = 0;
  {
    Registry& r = registry();
    kit::MutexLock l(r.mu);  // held for the whole walk; each client's lock inside
    for (const std::shared_ptr<const Engine>& c : r.engines) c->AddStatsTo(into);
  }
  // A client counts a segment only once it has sent bytes under it, so a
  // key still at 0 is one no client has: the map ends as a new one would.
  std::erase_if(into.bytes_by_segment, [](const auto& entry) { return entry.second == 0; });
}

}  // namespace qv::apiclient

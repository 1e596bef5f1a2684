// The API client's request engine: the base URI, request bodies, the one
// request function every operation goes through, and the traffic counters.
// The operations themselves are in apiclient/endpoints.h.
//
// Every request body is written as JSON, gzip-compressed and sent with a
// known Content-Length; answers are decoded from JSON when the caller asks
// for them. In read-only (dry-run) mode every method other than "GET" and
// "HEAD" is answered at once with "200 OK" and nothing is sent or counted.
//
// Thread-safe: any number of tasks may issue requests on one client at the
// same time. The settings (read-only flag, logger, time-out, base URI) are
// meant to be set during start-up, before the tasks start; they are guarded
// anyway. Lock order: the client registry lock, then a client's statsMux_.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fmt/fmt.h"
#include "core/kit/mutex.h"
#include "core/kit/status.h"
#include "xnet/http.h"

namespace qv::apiclient {

// Where requests go unless SetBaseURI says otherwise; its path is "/api".
inline constexpr char kDefaultBaseURI[] = "https://api.nimbrel.com/api";
// The version segment between the base URI and every path.
inline constexpr char kVersionSegment[] = "v2";
// Sent in the "User-Agent" header as "nimbrel-api-client/v0.2.4".
inline constexpr char kClientVersion[] = "v0.2.4";
// The overall limit of one request.
inline constexpr std::chrono::milliseconds kRequestTimeout{60000};
// Largest answer body that is decoded as JSON; a larger one is a decoding
// error. The answers of this API are small maps.
inline constexpr size_t kMaxDecodedAnswerBytes = 1 << 20;  // 1 MiB
// Deepest nesting of arrays and objects accepted in a decoded answer.
inline constexpr int kMaxAnswerDepth = 64;
// The end of the error text of a request that was answered with a redirect.
inline constexpr char kNoRedirects[] = "api-client does not follow HTTP redirects";

// Sets the process-wide base URI (option "api-uri"), e.g.
// "https://api.example/api" or, in tests, "http://127.0.0.1:port/api".
void SetBaseURI(std::string uri);
std::string BaseURI();

// The warning sink of a client. Warnf formats like qv::fmt::Sprintf and
// hands the text to Warn.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warn(const std::string& message) = 0;

  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Warn(fmt::Sprintf(format, args...));
  }
};

// The outcome of every operation: the answer, as the transport read it,
// when one came back, and the failure, if any. A failure may come with an
// answer (a status above 299, a redirect, an answer that could not be
// decoded).
struct Reply {
  std::optional<xnet::HttpResponse> response;
  Status status;
};

// Traffic counters: requests attempted, request-body bytes sent, and those
// bytes per first path segment ("hosts", "events", "_").
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_segment;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// The sums over every registered engine (every client made by NewClient).
Stats GetStats();
// The same sums written over `into`, reusing its storage: a caller that
// reads them every second keeps its map's nodes and keys instead of
// building a new map each time.
void GetStats(Stats& into);

// Query parameters: name -> one value.
using Params = std::map<std::string, std::string>;

// "" for no parameters, else "?" and the form-encoded pairs in name order
// ("a=1&b=x+y").
std::string buildQueryString(const Params& params);

// A prepared request body.
struct Stream {
  std::string data;
  std::string content_type = "application/json";
  std::string content_encoding;  // sent as "Content-Encoding" when not empty
  bool gzip_it = false;          // compress before sending
};

// The body of one request: none, a value written by the JSON writer (or the
// writer's failure, returned by the request without sending), or a stream.
class Body {
 public:
  Body() = default;  // no body
  static Body Json(Result<std::string> encoded);
  static Body FromStream(Stream s);

  enum class Kind { kNone, kJson, kStream };
  Kind kind() const { return kind_; }
  const Result<std::string>& json() const { return json_; }
  const Stream& stream() const { return stream_; }

 private:
  Kind kind_ = Kind::kNone;
  Result<std::string> json_ = Result<std::string>(std::string());
  Stream stream_;
};

// Destination of a decoded answer: receives the one JSON value read from
// the body and returns a failure when the value has the wrong shape.
using ResultSink = std::function<Status(const nlohmann::json&)>;

// The engine of one client (see NewClient in apiclient/endpoints.h): its
// token, settings and counters.
class Engine {
 public:
  explicit Engine(std::string token);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Mutes writes: see the file comment.
  void SetReadOnly(bool read_only);
  bool ReadOnly() const;
  // Where the unexpected-payload warning goes; nullptr for nowhere (the
  // default).
  void SetLog(std::shared_ptr<Logger> log);
  // The overall limit of each request (default kRequestTimeout); a seam for
  // tests.
  void SetTimeout(std::chrono::milliseconds timeout);

  // The default headers, added to every request, by name.
  std::map<std::string, std::string> Headers() const;

  // This client's counters, copied under statsMux_. Nothing is reset.
  Stats GetStats() const;
  // Adds this client's counters to `sum`, under statsMux_.
  void AddStatsTo(Stats& sum) const;

  // The request engine behind every operation. `method` is sent as given;
  // `path` starts with "/" and is relative to BaseURI()/v2 (it may carry
  // its own query); `result`, when given, receives the decoded answer.
  Reply makeRequest(std::string_view method, std::string_view path, const Params& params,
                    const Body& body, const ResultSink* result = nullptr);

 private:
  // The settings as one request reads them.
  struct Settings {
    bool read_only;
    std::shared_ptr<Logger> log;
    std::chrono::milliseconds timeout;
  };
  Settings settings() const;
  void count(std::string_view path, uint64_t bytes);

  const std::string token_;
  const std::map<std::string, std::string> headers_;

  mutable kit::Mutex settingsMux_;
  bool readOnly_ GUARDED_BY(settingsMux_) = false;
  std::shared_ptr<Logger> log_ GUARDED_BY(settingsMux_);
  std::chrono::milliseconds timeout_ GUARDED_BY(settingsMux_) = kRequestTimeout;

  mutable kit::Mutex statsMux_;
  std::map<std::string, uint64_t> bytesSent_ GUARDED_BY(statsMux_);
  uint64_t requestCount_ GUARDED_BY(statsMux_) = 0;
};

// Enters an engine in the process-wide registry GetStats sums over (kept
// for the life of the process).
void RegisterForStats(std::shared_ptr<const Engine> e);

}  // namespace qv::apiclient

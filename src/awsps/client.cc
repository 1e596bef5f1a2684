/*
 * Reads pages of parameters from the AWS parameter store with signed HTTP requests.
 * GetParametersByPath checks its input, has region, credentials and endpoint resolved on first
 * use, then loops: renew the credentials if they are close to expiry, sign and send one attempt,
 * decode the answer, and either return or sleep and try again. The resolved values stay in the
 * client for later calls. Answers are checked for size and shape before they are parsed, and
 * failures carry a retryable flag that steers the loop.
 */
#include "awsps/client.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "awsps/answers.h"
#include "awsps/credentials.h"
#include "awsps/http.h"
#include "awsps/process.h"
#include "core/fmt/fmt.h"
#include "core/fmt/json_string.h"
#include "core/uuid/uuid.h"
#include "log/log.h"
#include "xnet/proxy/url.h"

namespace qv::awsps {
namespace {

constexpr char kTarget[] = "AmazonSSM.GetParametersByPath";
constexpr char kContentType[] = "application/x-amz-json-1.1";
// Counts all tries, the first included: 3 allows at most two retries.
constexpr int kDefaultAttempts = 3;
constexpr std::chrono::milliseconds kMaxBackoff{20000};

// Error types that the standard retry mode treats as throttling or as
// transient.
const std::set<std::string, std::less<>>& retryableCodes() {
  static const std::set<std::string, std::less<>> codes{
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
      "RequestTimeout",
      "RequestTimeoutException",
  };
  return codes;
}

// An unusable setting falls back to the default instead of failing the call. "5" gives 5; "5x" is
// refused because stoi used only one of its two characters, "0" and "101" because they are out of
// range. Text without a number, or too large for an int, makes stoi throw, which ends in the same
// fallback.
int maxAttempts(const Settings& s) {
  const std::string v = s.getenv("AWS_MAX_ATTEMPTS");
  if (v.empty()) return kDefaultAttempts;
  try {
    size_t used = 0;
    int n = std::stoi(v, &used);
    if (used == v.size() && n >= 1 && n <= 100) return n;
  } catch (const std::exception&) {
  }
  log::Debugf("awsps: AWS_MAX_ATTEMPTS %q ignored", v);
  return kDefaultAttempts;
}

// "com.amazonaws.ssm#AccessDeniedException:http://..." -> "AccessDeniedException".
std::string errorCode(std::string raw) {
  // The colon is cut first: the URL after it may hold a '#' of its own, which rfind would
  // otherwise find.
  if (size_t colon = raw.find(':'); colon != std::string::npos) raw.resize(colon);
  if (size_t hash = raw.rfind('#'); hash != std::string::npos) raw = raw.substr(hash + 1);
  return raw;
}

// Gives "" for a missing member, for one that is not a string and for a j that is not an object,
// which includes null and a discarded parse, so callers need no checks of their own.
std::string jsonString(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The operator sees only this text when start-up ends, so it names the
// parameter store after the leading "<ErrorType>: <summary>" (or
// "<summary>" when there is no type), which callers match and which stays
// as it was: "NoCredentialProviders: no valid providers in chain for the
// parameter store: environment: not set; ...".
Status forTheStore(const Status& st) {
  const std::string& text = st.message();
  size_t at = text.find(": ");
  // A single word before the first ": " counts as the error type, so the insertion point moves on
  // to the next ": ". In "cannot read file: denied" a space comes earlier, so the first ": " is
  // kept and the result is "cannot read file for the parameter store: denied". With no separator
  // left, the words go at the end.
  if (at != std::string::npos && text.find(' ') > at) at = text.find(": ", at + 2);
  if (at == std::string::npos) at = text.size();
  return kit::Error(text.substr(0, at) + " for the parameter store" + text.substr(at));
}

}  // namespace

Result<std::optional<config::ParameterStore::Page>> DecodePage(const std::string& body) {
  using Page = config::ParameterStore::Page;
  if (body.empty()) return std::optional<Page>();
  if (std::string why = CheckJsonShape(body, kPageBounds); !why.empty()) {
    return kit::Error("SerializationError: the GetParametersByPath answer " + why);
  }
  // With exceptions turned off, malformed text comes back as a discarded value, tested below.
  auto j = nlohmann::json::parse(body, nullptr, false);
  // The body holds decrypted values: it never goes into the error text.
  if (j.is_discarded()) {
    return kit::Error("SerializationError: failed decoding the GetParametersByPath answer");
  }
  if (j.is_null()) return std::optional<Page>();
  if (!j.is_object()) {
    return kit::Error("SerializationError: the GetParametersByPath answer is not a JSON object");
  }
  Page page;
  page.next_token = jsonString(j, "NextToken");
  if (auto it = j.find("Parameters"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) {
        // An element that is not an object still takes its place as a default Parameter, so the
        // page has one entry per array element.
        page.parameters.emplace_back();
        continue;
      }
      config::ParameterStore::Parameter p;
      if (auto n = e.find("Name"); n != e.end() && n->is_string()) p.name = n->get<std::string>();
      if (auto v = e.find("Value"); v != e.end() && v->is_string()) p.value = v->get<std::string>();
      page.parameters.emplace_back(std::move(p));
    }
  }
  return std::optional<Page>(std::move(page));
}

ServiceError DecodeServiceError(const xnet::HttpResponse& r) {
  nlohmann::json j;  // null: no error type or message from the body
  if (CheckJsonShape(r.body, kServiceErrorBounds).empty()) {
    j = nlohmann::json::parse(r.body, nullptr, false);
  }
  std::string code = errorCode(jsonString(j, "__type"));
  // The type in the body wins over the header, which goes through the same trimming.
  if (code.empty()) code = errorCode(r.Get("X-Amzn-ErrorType"));
  std::string message = jsonString(j, "message");
  if (message.empty()) message = jsonString(j, "Message");
  if (code.empty()) code = "UnknownError";
  if (message.empty()) message = r.status;
  std::string text = Printable(code, 100) + ": " + Printable(message) +
                     " (status code: " + std::to_string(r.status_code);
  if (std::string id = r.Get("X-Amzn-RequestId"); !id.empty()) {
    text += ", request id: " + Printable(id, 100);
  }
  text += ")";
  // A status of 429 or from 500 up is enough by itself; a 400 is retried only when its error type
  // is listed, as ThrottlingException is.
  const bool retryable =
      r.status_code >= 500 || r.status_code == 429 || retryableCodes().count(code) > 0;
  return {std::move(text), retryable};
}

// Fills in what the caller left unset, so that later code can call getenv, clock and jitter
// without null checks. The transport waits for resolve, which can return a failure.
Settings Complete(Settings s) {
  if (!s.getenv) s.getenv = proxy::OsGetenv;
  if (s.clock == nullptr) s.clock = &kit::RealClock();
  if (!s.jitter) {
    s.jitter = [] {
      // One generator per thread, seeded once, so threads share no generator state.
      static thread_local std::mt19937_64 gen{uuid::Rand64()};
      return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
  }
  return s;
}

// `next` is the number of the attempt to come. The ceiling doubles from one second: 2 gives 1000
// ms, 3 gives 2000 ms, 6 gives 16000 ms, and 7 would give 32000 ms but is capped at 20000 ms. The
// clamp keeps the shift between 0 and 16 for any input. A jitter of 0.5 before attempt 3 waits
// 1000 ms.
std::chrono::milliseconds Backoff(int next, double jitter) {
  const int exp = std::clamp(next - 2, 0, 16);
  auto ceiling = std::min(kMaxBackoff, std::chrono::milliseconds(1000LL << exp));
  return std::chrono::milliseconds(static_cast<int64_t>(jitter * ceiling.count()));
}

Client::Client(Settings settings) : s_(Complete(std::move(settings))) {}

Status Client::resolve() {
  if (resolved_) return {};
  // Comes before the credentials, whose lookup receives s_ with the transport already in it. A
  // transport set by the caller is kept.
  if (!s_.transport) {
    auto t = CaBundleTransport(s_);
    if (!t.ok()) return forTheStore(t.status());
    s_.transport = *t;
  }
  auto region = ResolveRegion(s_);
  if (!region.ok()) return forTheStore(region.status());
  auto creds = ResolveCredentials(s_, *region);
  if (!creds.ok()) return forTheStore(creds.status());
  region_ = *region;
  creds_ = *creds;
  // Trailing slashes are stripped next because attempt appends one itself.
  endpoint_ = EndpointFor(s_, "ssm", region_);
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  // Set last: after a failure it stays false, and the next call resolves again.
  resolved_ = true;
  log::Debugf("awsps: region %s, endpoint %s, credentials from %s", region_, endpoint_,
              creds_.source);
  return {};
}

Status Client::renewIfExpiring() {
  // Credentials without an expiration are kept for good. Exactly kRenewBefore left already renews,
  // and so does a time in the past, where the difference is negative.
  if (!creds_.expiration || *creds_.expiration - s_.clock->Wall() > kRenewBefore) return {};
  log::Debugf("awsps: the credentials from %s expire at %s: renewing", creds_.source,
              TimeText(*creds_.expiration));
  auto creds = ResolveCredentials(s_, region_);
  if (!creds.ok()) return forTheStore(creds.status());
  creds_ = *std::move(creds);
  return {};
}

Client::Attempt Client::attempt(const std::string& body) {
  Attempt out;
  auto u = proxy::ParseUrl(endpoint_ + "/");
  if (!u.ok()) {
    out.result = kit::Error("InvalidEndpoint: " + u.status().message());
    return out;
  }
  SignInput in;
  in.method = "POST";
  in.path = u->path.empty() ? "/" : u->path;
  in.query = u->raw_query;
  in.headers = {{"Host", u->host}, {"Content-Type", kContentType}, {"X-Amz-Target", kTarget}};
  in.body = body;

  xnet::HttpRequest req;
  req.method = in.method;
  req.url = endpoint_ + "/";
  req.headers = in.headers;
  // Signs the same method, path, query, headers and body that are sent; changing one of them
  // afterwards would invalidate the signature. Each attempt signs anew with the current time.
  for (auto& h : Sign(in, creds_, region_, "ssm", s_.clock->Wall())) {
    req.headers.push_back(std::move(h));
  }
  req.body = body;
  req.timeout = s_.request_timeout;

  auto r = Send(s_, std::move(req));
  if (!r.ok()) {
    out.result = kit::Error("RequestError: send request failed: " + r.status().message());
    out.retryable = true;
    return out;
  }
  // The status line can arrive and the body still break off, so this is checked before a 200 is
  // trusted to hold a whole page.
  if (!r->body_status.ok()) {
    out.result = kit::Error("RequestError: reading the answer failed: " + r->body_status.message());
    out.retryable = true;
    return out;
  }
  if (r->status_code == 200) {
    out.result = DecodePage(r->body);
    return out;
  }
  ServiceError e = DecodeServiceError(*r);
  out.result = kit::Error(std::move(e.text));
  out.retryable = e.retryable;
  return out;
}

Result<std::optional<config::ParameterStore::Page>> Client::GetParametersByPath(
    const std::string& path, const std::string& next_token) {
  // The service takes UTF-8 only: a prefix that is not is refused here,
  // before anything is resolved or sent, rather than altered into another
  // path.
  if (!fmt::ValidUtf8(path)) {
    return kit::Error("SerializationError: the parameter store prefix " + fmt::Quote(path) +
                      " is not valid UTF-8");
  }
  if (!fmt::ValidUtf8(next_token)) {
    return kit::Error("SerializationError: the NextToken for " + fmt::Quote(path) +
                      " is not valid UTF-8");
  }
  if (Status st = resolve(); !st.ok()) return st;
  nlohmann::json body{{"Path", path}, {"WithDecryption", true}};
  if (!next_token.empty()) body["NextToken"] = next_token;
  // Both texts are valid UTF-8 by now; `replace` keeps the encoder from
  // ever throwing all the same.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const int attempts = maxAttempts(s_);
  for (int n = 1;; ++n) {
    // Inside the loop, because the waits between attempts can bring the credentials close to
    // expiry.
    if (Status st = renewIfExpiring(); !st.ok()) return st;
    Attempt a = attempt(text);
    // With the default of three attempts, retryable failures sleep after n = 1 and n = 2, and the
    // third failure is returned as it is.
    if (a.result.ok() || !a.retryable || n >= attempts) {
      if (a.result.ok() && a.result->has_value()) {
        // Logs the number of parameters, not their decrypted values.
        log::Debugf("awsps: GetParametersByPath %s: %d parameters%s", path,
                    static_cast<int>((*a.result)->parameters.size()),
                    (*a.result)->next_token.empty() ? "" : ", more to come");
      }
      return std::move(a.result);
    }
    auto wait = Backoff(n + 1, s_.jitter());
    log::Debugf("awsps: GetParametersByPath %s attempt %d failed (%s), retrying in %v", path, n,
                a.result.status().message(), wait);
    s_.clock->SleepFor(wait);
  }
}

std::unique_ptr<config::ParameterStore> NewClient() { return std::make_unique<Client>(); }

}  // namespace qv::awsps

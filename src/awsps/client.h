// The Parameter Store client behind config::ParameterStore: one
// GetParametersByPath request per page over the AWS JSON 1.1 protocol,
// signed with Signature Version 4, sent with the SDKs' standard retry mode.
//
// Region, credentials and endpoint are resolved at the first request, as
// the SDKs do, so a missing one fails that request with an SDK-style text
// that names the parameter store and gives each source's reason
// ("MissingRegion: could not find region configuration for the parameter
// store: ...", "NoCredentialProviders: ..."). Service errors read
// "<ErrorType>: <message> (status code: N, request id: R)". Retries:
// AWS_MAX_ATTEMPTS attempts (default 3) for throttling, time-outs, 5xx
// answers and failed connections, after a jittered back-off of up to
// 1 s, 2 s, 4 s ... (at most 20 s). Parameter values never reach a log line
// or an error text. Credentials that carry an expiry are renewed before a
// request once they expire within kRenewBefore.
//
// Used from one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "awsps/settings.h"
#include "awsps/sigv4.h"
#include "config/parameter_store.h"

namespace qv::awsps {

class Client : public config::ParameterStore {
 public:
  explicit Client(Settings settings = {});

  Result<std::optional<Page>> GetParametersByPath(const std::string& path,
                                                  const std::string& next_token) override;

 private:
  Status resolve();
  // Resolves the credentials again when they expire within kRenewBefore.
  Status renewIfExpiring();
  // One attempt: the answer, or a failure and whether another attempt may help.
  struct Attempt {
    Result<std::optional<Page>> result = kit::Error("not sent");
    bool retryable = false;
  };
  Attempt attempt(const std::string& body);

  Settings s_;
  bool resolved_ = false;
  std::string region_;
  std::string endpoint_;  // without trailing "/"
  Credentials creds_;
};

// Credentials that carry an expiry are resolved again before a request
// when they expire within this time: a slow paged read, with its back-off,
// can outlast short-lived keys, and a request signed with them could be
// refused in flight.
inline constexpr std::chrono::minutes kRenewBefore{5};

// The factory the agent hands to the option registry.
std::unique_ptr<config::ParameterStore> NewClient();

// The back-off before attempt `next` (2 for the first retry) with jitter in [0, 1).
std::chrono::milliseconds Backoff(int next, double jitter);

}  // namespace qv::awsps

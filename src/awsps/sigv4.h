// Request signing with AWS Signature Version 4 (HMAC-SHA256 over a canonical
// form of the request). The signer sees the request as it goes on the wire:
// the path already percent-encoded, the headers that are to be signed (Host
// among them) and the exact body bytes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/http.h"

namespace qv::awsps {

// A set of credentials. The secret key and the session token are secrets:
// they never go into a log line or an error text.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
  std::string source;         // where they came from, for diagnostics ("environment", ...)
  // When the source said they end; long-term keys have none.
  std::optional<std::chrono::system_clock::time_point> expiration;
};

struct SignInput {
  std::string method;
  std::string path;                   // as on the request line, without the query; "" reads "/"
  std::string query;                  // raw query text without "?", may be empty
  std::vector<xnet::Header> headers;  // every header to sign, Host included
  std::string body;
};

// The headers to add to the request: X-Amz-Date, X-Amz-Security-Token (with
// a session token) and Authorization.
std::vector<xnet::Header> Sign(const SignInput& req, const Credentials& creds,
                               std::string_view region, std::string_view service,
                               std::chrono::system_clock::time_point at);

// Pieces of the signature, open to tests.
std::string HexSha256(std::string_view data);
std::string AmzDate(std::chrono::system_clock::time_point at);  // "20150830T123600Z"
std::string CanonicalRequest(const SignInput& req, std::string_view payload_hash);

}  // namespace qv::awsps

// The client's readers of what the services send back, internal to awsps
// (declared here for the fuzz target). None puts a body into an error
// text: outside text reaches one only as an error type or message, through
// Printable.
#pragma once

#include <optional>
#include <string>

#include "awsps/sigv4.h"
#include "config/parameter_store.h"
#include "core/kit/status.h"
#include "xnet/http.h"

namespace qv::awsps {

// The body of a 200 answer to GetParametersByPath; an empty or null body is
// a missing reply (nullopt).
Result<std::optional<config::ParameterStore::Page>> DecodePage(const std::string& body);

// The error text of any other answer of the store,
// "<ErrorType>: <message> (status code: N[, request id: R])", and whether
// the standard retry mode tries again.
struct ServiceError {
  std::string text;
  bool retryable = false;
};
ServiceError DecodeServiceError(const xnet::HttpResponse& r);

// Keys from a JSON document of the container and instance endpoints; `what`
// names the source in errors and in Credentials::source.
Result<Credentials> CredentialsFromJson(const std::string& body, const char* what);

// The token service's XML answer to AssumeRoleWithWebIdentity.
Result<Credentials> DecodeStsAnswer(int status_code, const std::string& body);

}  // namespace qv::awsps

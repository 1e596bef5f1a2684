// The client's readers of what the services send back, internal to awsps
// (declared here for the fuzz target and the tests). None puts a body into
// an error text: outside text reaches one only as an error type or message,
// through Printable. Each holds its answer to the bounds beside it before
// parsing; the real answers are a few KB and a handful of levels deep.
#pragma once

#include <optional>
#include <string>

#include "awsps/answer_shape.h"
#include "awsps/sigv4.h"
#include "config/parameter_store.h"
#include "core/kit/status.h"
#include "xnet/http.h"

namespace qv::awsps {

// The body of a 200 answer to GetParametersByPath; an empty or null body is
// a missing reply (nullopt). A page holds at most ten parameters of at most
// 8 KB each.
inline constexpr AnswerBounds kPageBounds{1u << 20, 32, 10000};
Result<std::optional<config::ParameterStore::Page>> DecodePage(const std::string& body);

// The error text of any other answer of the store,
// "<ErrorType>: <message> (status code: N[, request id: R])", and whether
// the standard retry mode tries again. A body beyond its bounds is read as
// one that carries no error type or message.
inline constexpr AnswerBounds kServiceErrorBounds{64u << 10, 32, 1000};
struct ServiceError {
  std::string text;
  bool retryable = false;
};
ServiceError DecodeServiceError(const xnet::HttpResponse& r);

// Keys from a JSON document of the container and instance endpoints; `what`
// names the source in errors and in Credentials::source.
inline constexpr AnswerBounds kCredentialsJsonBounds{64u << 10, 32, 1000};
Result<Credentials> CredentialsFromJson(const std::string& body, const char* what);

// The token service's XML answer to AssumeRoleWithWebIdentity, or to
// AssumeRole when `action` says so; `what` starts every error text
// ("WebIdentityErr", "AssumeRoleErr: profile dev") and names the source
// in Credentials::source. Its tag bound also bounds the XML reader's
// recursion.
inline constexpr AnswerBounds kStsAnswerBounds{64u << 10, 32, 1024};
Result<Credentials> DecodeStsAnswer(int status_code, const std::string& body,
                                    const std::string& action = "AssumeRoleWithWebIdentity",
                                    const std::string& what = "WebIdentityErr");

}  // namespace qv::awsps

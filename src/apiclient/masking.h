// What a configuration report may carry: secrets never leave the agent in
// clear.
#pragma once

#include <string>
#include <string_view>

#include "apiclient/records.h"

namespace qv::apiclient {

// The mask that replaces a secret value.
inline constexpr char kSecretMask[] = "secret";
// The mask that replaces the password inside a URL.
inline constexpr char kPasswordMask[] = "xxxxx";

// A copy of `data` fit to be sent: a non-empty value of a sensitive option
// or of an option named "secret-..." becomes "secret"; in any other value
// that is a URL with a password ("socks5://user:pw@host:1080") the password
// becomes "xxxxx". Sources and sensitive flags are kept; absent and empty
// values stay as they are.
ConfigData MaskedForReport(const ConfigData& data);

// `value` with the password of its user information replaced by "xxxxx"
// when it is a URL that carries one; otherwise unchanged.
std::string RedactURLPassword(std::string_view value);

}  // namespace qv::apiclient

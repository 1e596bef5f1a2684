// What a configuration report may carry: secrets never leave the agent in
// clear.
#pragma once

#include <string>

#include "apiclient/records.h"

namespace qv::apiclient {

// The mask that replaces a secret value.
inline constexpr char kSecretMask[] = "secret";

// A copy of `data` fit to be sent: a non-empty value of a sensitive option
// or of an option named "secret-..." becomes "secret"; in any other value
// that is a URL with a password ("socks5://user:pw@host:1080") the password
// becomes "xxxxx". Sources and sensitive flags are kept; absent and empty
// values stay as they are.
ConfigData MaskedForReport(const ConfigData& data);

}  // namespace qv::apiclient

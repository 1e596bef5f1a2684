// The byte codings of HTTP bodies and headers: padded standard Base64 and
// gzip in both directions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::xnet {

// Padded standard Base64.
std::string Base64(std::string_view data);

// The whole of `data` as one gzip member (header, deflate stream, trailer)
// at the given zlib level (-1 for the default, 6). The header carries no
// name and no time stamp.
Result<std::string> Gzip(std::string_view data, int level = -1);

// Decodes one or more gzip members one after another into *out. On failure
// *out holds what was decoded before it: "unexpected EOF" when the input
// ends inside a member, "gzip: <zlib's reason>" on bad data, and
// "http: response body too large" once more than max_out bytes come out
// (*out is then cut to max_out).
Status Gunzip(std::string_view in, size_t max_out, std::string* out);

}  // namespace qv::xnet

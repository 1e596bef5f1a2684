// In-memory gzip compression of request bodies.
#pragma once

#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::api {

// The whole of `data` as one gzip member (header, deflate stream, trailer)
// at the given zlib level (-1 for the default, 6). The header carries no
// name and no time stamp.
Result<std::string> Gzip(std::string_view data, int level = -1);

}  // namespace qv::api

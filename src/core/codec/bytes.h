// The byte codings: padded standard Base64, lower-case hexadecimal, and gzip
// in both directions. Every module that needs one of them calls it here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::codec {

// Padded standard Base64.
std::string Base64(std::string_view data);

// Two lower-case hexadecimal digits per byte, most significant first.
std::string HexLower(std::string_view bytes);

// zlib's compression levels, as Gzip takes them.
inline constexpr int kGzipDefaultLevel = -1;  // zlib's default, level 6
inline constexpr int kGzipFastest = 1;

// How much history the compressor keeps. kFull is deflate's largest window
// (32 KiB). kFitData takes the smallest window from 512 bytes up that holds
// the whole input, with hash tables sized to match: the compressor's tables
// grow with its window (at the largest a quarter of a megabyte of fresh
// pages, faulted in and zeroed for every call), and a window no larger than
// the data finds the same matches.
enum class GzipWindow { kFull, kFitData };

// The whole of `data` as one gzip member (header, deflate stream, trailer)
// at the given zlib level. The header carries no name and no time stamp and
// says the operating system is unknown.
Result<std::string> Gzip(std::string_view data, int level = kGzipDefaultLevel,
                         GzipWindow window = GzipWindow::kFull);

// Decodes one or more gzip members one after another into *out. On failure
// *out holds what was decoded before it: "unexpected EOF" when the input
// ends inside a member, "gzip: <zlib's reason>" on bad data, and
// "http: response body too large" once more than max_out bytes come out
// (*out is then cut to max_out).
Status Gunzip(std::string_view in, size_t max_out, std::string* out);

}  // namespace qv::codec

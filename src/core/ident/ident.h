// Identifiers derived from texts. Stateless and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qv::ident {

// The first 8 bytes of the MD5 digest of the text's bytes, most significant
// first. IDFromString("abc") == 10376663631224000432.
uint64_t IDFromString(std::string_view text);

// The MD5 digest (RFC 1321) of the bytes.
std::array<uint8_t, 16> Md5(std::string_view bytes);

}  // namespace qv::ident

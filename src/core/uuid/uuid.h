// Random identifiers (for events and the like). Thread-safe.
#pragma once

#include <cstddef>
#include <string>

namespace qv::uuid {

// count bytes from the kernel's cryptographically secure random source, as
// lower-case hexadecimal (two digits per byte, 32 characters by default).
// A failure of the source is not reported: bytes it did not fill stay zero.
std::string Rand(std::size_t count = 16);

}  // namespace qv::uuid

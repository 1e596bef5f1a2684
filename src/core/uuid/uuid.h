// Random identifiers (for events and the like). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::uuid {

// count bytes from the kernel's cryptographically secure random source, as
// lower-case hexadecimal (two digits per byte, 32 characters by default).
// A failure of the source is not reported: bytes it did not fill stay zero.
std::string Rand(std::size_t count = 16);

// 64 bits from the same source, to seed a pseudo-random generator. (Not
// std::random_device: the C++ runtime linked into the shipped programs
// implements it with arc4random, which needs glibc 2.36.)
std::uint64_t Rand64();

}  // namespace qv::uuid

// Time stamps: whole seconds since the Unix epoch in 32 bits, and a
// reproducible pick of a second inside a window. All functions are stateless
// and may be called from any task at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>

namespace qv::ts {

// Whole seconds since 1970-01-01 00:00:00 UTC, truncated to the low 32 bits
// (so it wraps to small values after the year 2106).
using Ts = uint32_t;

// The current wall-clock time, fraction dropped.
Ts Now();

// The time stamp of a moment: whole Unix seconds (rounded down, also before
// the epoch), truncated to 32 bits.
Ts FromTime(std::chrono::system_clock::time_point t);

// The moment t seconds after the epoch (UTC), with no fractional seconds.
std::chrono::system_clock::time_point Time(Ts t);

// A second in the window t .. t+n-1 chosen from the MD5 digest of the seed
// (t plus the first offset, if any; later offsets are ignored), the same on
// every host and every run. The sum wraps modulo 2^32. n must be positive:
// n == 0 is a programming error and throws std::invalid_argument.
Ts RandomlyWithinNext(Ts t, uint32_t n, std::initializer_list<uint32_t> offsets = {});

}  // namespace qv::ts

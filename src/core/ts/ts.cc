/*
 * Converts between clock moments and 32-bit second stamps, and hashes a stamp to pick a repeatable
 * second within a window.
 */
#include "core/ts/ts.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "core/ident/ident.h"

namespace qv::ts {

Ts Now() { return FromTime(std::chrono::system_clock::now()); }

Ts FromTime(std::chrono::system_clock::time_point t) {
  // Floor, not truncation toward zero: half a second before the epoch gives -1, which is stored as
  // 4294967295.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<uint64_t>(secs));
}

std::chrono::system_clock::time_point Time(Ts t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t));
}

Ts RandomlyWithinNext(Ts t, uint32_t n, std::initializer_list<uint32_t> offsets) {
  if (n == 0) throw std::invalid_argument("RandomlyWithinNext: window of zero seconds");
  const uint32_t seed = offsets.size() > 0 ? t + *offsets.begin() : t;
  // Shifting the bytes out high first keeps the digest independent of the host's byte order.
  const char be[4] = {static_cast<char>(seed >> 24), static_cast<char>(seed >> 16),
                      static_cast<char>(seed >> 8), static_cast<char>(seed)};
  const std::array<uint8_t, 16> d = ident::Md5(std::string_view(be, sizeof be));
  const uint32_t v =
      (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
  // With t = 100, n = 60 and v = 125 the result is 105.
  return t + v % n;
}

}  // namespace qv::ts

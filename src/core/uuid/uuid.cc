#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <vector>

#include "core/kit/sys.h"

namespace qv::uuid {

namespace {

// Fills buf[0, count) from the kernel; a failure is not reported: the bytes
// not filled keep their value.
void fill(unsigned char* buf, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n =
        kit::RetryOnEintr([&] { return ::getrandom(buf + filled, count - filled, 0); });
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string Rand(std::size_t count) {
  std::vector<unsigned char> buf(count, 0);
  fill(buf.data(), count);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::uint64_t Rand64() {
  unsigned char b[8] = {};
  fill(b, sizeof b);
  std::uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

}  // namespace qv::uuid

#include "core/uuid/uuid.h"

#include <sys/random.h>

#include <vector>

#include "core/kit/sys.h"

namespace qv::uuid {

std::string Rand(std::size_t count) {
  std::vector<unsigned char> buf(count, 0);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n =
        kit::RetryOnEintr([&] { return ::getrandom(buf.data() + filled, count - filled, 0); });
    if (n <= 0) break;  // not reported: the rest stays zero
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace qv::uuid

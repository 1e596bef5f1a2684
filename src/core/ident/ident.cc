#include "core/ident/ident.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qv::ident {

std::array<uint8_t, 16> Md5(std::string_view bytes) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // MD5 through the default provider cannot fail short of memory exhaustion.
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size()) {
    throw std::runtime_error("MD5 digest failed");
  }
  return out;
}

uint64_t IDFromString(std::string_view text) {
  const std::array<uint8_t, 16> d = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id;
}

}  // namespace qv::ident

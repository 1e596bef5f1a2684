#include "core/ident/ident.h"

// The direct MD5 routines are deprecated in OpenSSL 3; see Md5.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace qv::ident {

std::array<uint8_t, 16> Md5(std::string_view bytes) {
  // OpenSSL's MD5 routines themselves, not its EVP digest interface: the
  // agent needs MD5 from its first seconds on (identifiers, the check-in
  // schedule), and the EVP path loads OpenSSL's configuration, providers
  // and tables (about 2 MB resident) into a process that, talking plain
  // HTTP, never uses them again. These routines are deprecated in favour of
  // EVP but remain part of OpenSSL 3.
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, bytes.data(), bytes.size());
  std::array<uint8_t, 16> out{};
  MD5_Final(out.data(), &ctx);
  return out;
}

uint64_t IDFromString(std::string_view text) {
  const std::array<uint8_t, 16> d = Md5(text);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  return id;
}

}  // namespace qv::ident

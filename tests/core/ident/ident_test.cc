#include "core/ident/ident.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace qv::ident {
namespace {

TEST(IDFromString, KnownValues) {
  struct Case {
    std::string_view text;
    uint64_t want;
  };
  const Case cases[] = {
      {"abc", 10376663631224000432ull},  // digest begins 90 01 50 98 3C D2 4F B0
      {"", 0xD41D8CD98F00B204ull},       // digest of nothing
  };
  for (const Case& c : cases) EXPECT_EQ(IDFromString(c.text), c.want) << c.text;
  // The text's bytes, not a C string: an embedded NUL counts.
  EXPECT_NE(IDFromString(std::string_view("abc\0", 4)), IDFromString("abc"));
}

std::string hex(const std::array<uint8_t, 16>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

TEST(Md5, MatchesTheReferenceDigest) {
  // RFC 1321 test suite: one block, two blocks, and several.
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(Md5(c.text)), c.want) << c.text;
}

TEST(Md5, AgreesWithOpenSslAcrossBlockBoundaries) {
  // Every length up to three blocks: the padding takes one block or spills
  // into a second around 55/56 bytes past each 64-byte boundary.
  std::string text;
  for (int n = 0; n <= 200; ++n) {
    std::array<uint8_t, 16> want{};
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), want.data(), &len, EVP_md5(), nullptr), 1);
    EXPECT_EQ(hex(Md5(text)), hex(want)) << "length " << n;
    text.push_back(static_cast<char>(n * 37 + 11));  // every byte value, 0x80 and up too
  }
}

}  // namespace
}  // namespace qv::ident

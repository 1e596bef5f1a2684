#include "core/ident/ident.h"

#include <gtest/gtest.h>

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

TEST(Md5, MatchesTheReferenceDigest) {
  // RFC 1321 test suite.
  const auto d = Md5("message digest");
  const uint8_t want[16] = {0xf9, 0x6b, 0x69, 0x7d, 0x7c, 0xb7, 0x93, 0x8d,
                            0x52, 0x5a, 0x2f, 0x31, 0xaa, 0xf1, 0x61, 0xd0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(d[i], want[i]) << i;
}

}  // namespace
}  // namespace qv::ident

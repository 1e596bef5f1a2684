/*
 * Checks the shape of the random identifiers, two lower-case hex digits for each unit of the
 * requested length and 32 digits by default, and that neither the strings nor the 64-bit values
 * repeat over 100 draws.
 */
#include "core/uuid/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::uuid {
namespace {

TEST(Rand, LowerCaseHexOfTheRequestedLength) {
  struct Case {
    std::string got;
    std::size_t want_len;
  };
  const Case cases[] = {{Rand(), 32}, {Rand(8), 16}, {Rand(0), 0}, {Rand(1000), 2000}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.size(), c.want_len);
    EXPECT_EQ(c.got.find_first_not_of("0123456789abcdef"), std::string::npos) << c.got;
  }
}

TEST(Rand, DoesNotRepeat) {
  std::set<std::string> seen;
  std::set<std::uint64_t> seeds;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(seen.insert(Rand()).second);
    EXPECT_TRUE(seeds.insert(Rand64()).second);
  }
}

}  // namespace
}  // namespace qv::uuid

#include "checkin/schedule.h"

#include <gtest/gtest.h>

namespace qv::checkin {
namespace {

// Digest values below were worked out independently of this code.
constexpr char kToken[] = "secret-token";
constexpr uint64_t kHost = 1234567890123;

TEST(SpreadKey, LowHalfOfTheTextIdentifierOfTokenAndHost) {
  struct Case {
    const char* token;
    uint64_t host;
    uint32_t key;
  };
  const Case cases[] = {
      {kToken, kHost, 356869126u},
      {kToken, kHost + 1, 3908683236u},
      {"other-token", kHost, 95797312u},
      {"", 0, 745777555u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpreadKey(c.token, c.host), c.key) << c.token << ":" << c.host;
  }
}

TEST(NextCheckin, PicksASecondOfTheNextWholeMinute) {
  const uint32_t key = SpreadKey(kToken, kHost);
  struct Case {
    ts::Ts now;
    ts::Ts next;
  };
  const Case cases[] = {
      {1800000001, 1800000067},  // inside a minute: the next whole minute
      {1800000059, 1800000067},
      {1800000000, 1800000047},  // exactly on a minute: the minute starting now
      {1800000060, 1800000067},
  };
  for (const Case& c : cases) EXPECT_EQ(NextCheckin(c.now, key), c.next) << "now " << c.now;
}

TEST(NextCheckin, SameTokenAndHostPickTheSameSecondAndADifferentHostMovesIt) {
  // Two agents with the same token and host: the same second in every minute.
  const uint32_t a = SpreadKey(kToken, kHost);
  const uint32_t b = SpreadKey(kToken, kHost);
  const uint32_t other = SpreadKey(kToken, kHost + 1);
  int moved = 0;
  for (ts::Ts minute = 1800000000; minute < 1800000000 + 60 * 60; minute += 60) {
    ts::Ts na = NextCheckin(minute + 13, a);
    EXPECT_EQ(na, NextCheckin(minute + 41, b));
    EXPECT_GE(na, minute + 60);
    EXPECT_LT(na, minute + 120);
    if (NextCheckin(minute + 13, other) != na) ++moved;
  }
  EXPECT_GT(moved, 50) << "a different host should almost always pick another second";
}

TEST(NextCheckin, OffsetZeroOnAWholeMinuteIsDueAtOnce) {
  // With this key the pick for the minute starting at 1800000000 is its
  // first second: a check-in finishing then is due again immediately.
  EXPECT_EQ(NextCheckin(1800000000, 19), 1800000000u);
  EXPECT_EQ(NextCheckin(1800000001, 19), NextCheckin(1800000060, 19));
}

TEST(FormatUTC, CalendarTimeInUTC) {
  EXPECT_EQ(FormatUTC(0), "1970-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatUTC(1800000067), "2027-01-15 08:01:07 +0000 UTC");
  EXPECT_EQ(FormatUTC(4294967295u), "2106-02-07 06:28:15 +0000 UTC");
}

}  // namespace
}  // namespace qv::checkin

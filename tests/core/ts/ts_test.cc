/*
 * Pins down the 32-bit second stamps: how a system clock time becomes one and back, and how a
 * repeatable pseudo-random second is picked from a window starting at a given stamp. The pick
 * depends on the stamp, the window length and the first offset alone, and both it and the
 * conversion wrap modulo 2^32.
 */
#include "core/ts/ts.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qv::ts {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(RandomlyWithinNext, KnownValues) {
  struct Case {
    Ts t;
    uint32_t n;
    std::initializer_list<uint32_t> offsets;
    Ts want;
  };
  // BEE0C77E read as a big-endian number is 3202402174, which leaves 34 modulo 60, and 60 + 34 =
  // 94. A window of 1 leaves remainder 0, so the stamp comes back unchanged.
  const Case cases[] = {
      {60, 60, {}, 94},       // digest of 00 00 00 3C begins BE E0 C7 7E
      {60, 60, {7}, 82},      // the offset moves the seed, not the window
      {60, 60, {7, 99}, 82},  // offsets after the first change nothing
      {60, 60, {0}, 94},     {12345, 1, {}, 12345}, {12345, 1, {3}, 12345},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RandomlyWithinNext(c.t, c.n, c.offsets), c.want) << c.t << " " << c.n;
  }
}

TEST(RandomlyWithinNext, StaysInWindowAndIsReproducible) {
  for (Ts t = 1'700'000'000; t < 1'700'000'000 + 500; ++t) {
    const Ts got = RandomlyWithinNext(t, 60, {42});
    EXPECT_GE(got, t);
    // The window is half open: t itself may be picked, t + 60 may not.
    EXPECT_LE(got, t + 59);
    EXPECT_EQ(got, RandomlyWithinNext(t, 60, {42, 1}));
  }
}

TEST(RandomlyWithinNext, WrapsAtTheTopOfTheRange) {
  // 16 short of the wrap, so a pick 16 or more seconds into the window comes out as a small
  // number: 20 seconds in gives 4.
  const Ts t = 0xFFFFFFF0u;
  // Seed wraps too: t + 0x20 == 0x10.
  EXPECT_EQ(RandomlyWithinNext(t, 60, {0x20}), RandomlyWithinNext(0x10, 60) - 0x10 + t);
  bool wrapped = false;
  for (uint32_t off = 0; off < 64 && !wrapped; ++off) {
    const Ts got = RandomlyWithinNext(t, 60, {off});
    const uint32_t delta = got - t;  // modulo 2^32
    EXPECT_LT(delta, 60u);
    wrapped = got < t;
  }
  EXPECT_TRUE(wrapped) << "no pick past the top of the range";
}

TEST(RandomlyWithinNext, ZeroWindowIsACallerError) {
  EXPECT_THROW(RandomlyWithinNext(60, 0), std::invalid_argument);
}

TEST(Ts, TruncatesToLow32BitsAndDropsTheFraction) {
  struct Case {
    system_clock::time_point at;
    Ts want;
  };
  const Case cases[] = {
      {system_clock::time_point(1'700'000'000s + 999ms), 1'700'000'000u},
      {system_clock::time_point(0s), 0u},
      {system_clock::time_point(4'294'967'295s), 4'294'967'295u},
      {system_clock::time_point(4'294'967'296s + 5s), 5u},   // after 2106
      {system_clock::time_point(-1s + 500ms), 0xFFFFFFFFu},  // before the epoch: rounded down
  };
  for (const Case& c : cases) EXPECT_EQ(FromTime(c.at), c.want);
}

TEST(Ts, NowAndTimeAgreeWithTheSystemClock) {
  // Now() drops the fraction, so the lower bound must drop it too; otherwise a stamp taken in the
  // same second would compare as earlier.
  const auto before = std::chrono::floor<std::chrono::seconds>(system_clock::now());
  const Ts now = Now();
  const auto after = system_clock::now();
  EXPECT_GE(Time(now), before);
  EXPECT_LE(Time(now), after);
  EXPECT_EQ(Time(60), system_clock::time_point(60s));
  EXPECT_EQ(Time(0xFFFFFFFFu).time_since_epoch(), 4'294'967'295s);
}

}  // namespace
}  // namespace qv::ts

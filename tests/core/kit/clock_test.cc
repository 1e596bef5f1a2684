#include "core/kit/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/kit/deadline.h"
#include "core/kit/queue.h"
#include "core/kit/select.h"
#include "core/kit/task.h"

namespace qv::kit {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, StandsStillUntilAdvancedAndMovesBothClocks) {
  ManualClock clock(Clock::WallTime(100s));
  const Clock::SteadyTime s0 = clock.Steady();
  EXPECT_EQ(clock.Wall(), Clock::WallTime(100s));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Wall(), Clock::WallTime(101500ms));
  EXPECT_EQ(clock.Steady() - s0, 1500ms);
  clock.SetWall(Clock::WallTime(5s));  // the wall clock jumps, steady time does not
  EXPECT_EQ(clock.Wall(), Clock::WallTime(5s));
  EXPECT_EQ(clock.Steady() - s0, 1500ms);
}

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  Signal woke;
  const Clock::SteadyTime deadline = clock.Steady() + 10s;
  Task t = Task::Start("sleeper", [&] {
    clock.SleepUntil(deadline);
    woke.Fire();
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(9999ms);
  // Still asleep: it is waiting again for the remaining millisecond.
  ASSERT_TRUE(clock.AwaitSleepers(1, 1ms));
  EXPECT_FALSE(woke.Fired());
  clock.Advance(1ms);
  t.Join();
  EXPECT_TRUE(woke.Fired());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ManualClock, WaitAnyReportsTheSourceOrTheDeadline) {
  ManualClock clock;
  Queue<int> q(1);
  Signal s;
  // Past deadlines time out at once; a ready source still wins.
  EXPECT_EQ(clock.WaitAny({&q, &s}, clock.Steady()), kTimedOut);
  s.Fire();
  EXPECT_EQ(clock.WaitAny({&q, &s}, clock.Steady()), 1);

  int got = -2;
  Task t = Task::Start("waiter", [&] { got = clock.WaitAny({&q}, clock.Steady() + 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  ASSERT_TRUE(q.Put(7));
  t.Join();
  EXPECT_EQ(got, 0);

  Task u = Task::Start("waiter", [&] { got = clock.WaitAny({&s, &q}, clock.Steady() + 1h); });
  u.Join();
  EXPECT_EQ(got, 0);  // argument order

  Queue<int> empty(1);
  Task v = Task::Start("waiter", [&] { got = clock.WaitAny({&empty}, clock.Steady() + 1h); });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(2h);
  v.Join();
  EXPECT_EQ(got, kTimedOut);
}

TEST(ManualClock, AwaitSleepersGivesUpWhenNobodySleeps) {
  ManualClock clock;
  EXPECT_FALSE(clock.AwaitSleepers(1, 1h, 0s));
}

TEST(RealClock, SleepsOnTheSystemClocks) {
  Clock& clock = RealClock();
  const auto start = std::chrono::steady_clock::now();
  clock.SleepFor(5ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  EXPECT_LE(clock.Steady() - start, 10s);
  EXPECT_LE(std::chrono::abs(clock.Wall() - std::chrono::system_clock::now()), 10s);
  Signal s;
  s.Fire();
  EXPECT_EQ(clock.WaitAny({&s}, clock.Steady() + 1h), 0);
}

TEST(DeadlineAfter, HoldsAtTheClocksLimits) {
  using std::chrono::hours;
  using std::chrono::nanoseconds;
  using Steady = Clock::SteadyTime;
  const Steady t(1000h);
  const nanoseconds room = Steady::max() - t;  // the most that still fits
  struct add_case {
    Steady from;
    nanoseconds d;
    Steady want;
  };
  const add_case cases[] = {
      {t, 5s, t + 5s},
      {t, -5s, t - 5s},
      {t, room, Steady::max()},
      {t, room + 1ns, Steady::max()},
      {t, nanoseconds::max(), Steady::max()},
      {Steady(-1000h), nanoseconds::min(), Steady::min()},
      {Steady(-1000h), -(Steady(-1000h) - Steady::min()), Steady::min()},
  };
  for (const add_case& c : cases) {
    EXPECT_EQ(DeadlineAfter(c.from, c.d), c.want) << c.d.count();
  }
  // Durations of coarser units pass the nanosecond range before they reach
  // the time point.
  EXPECT_EQ(DeadlineAfter(t, hours::max()), Steady::max());
  EXPECT_EQ(DeadlineAfter(Steady(-1000h), hours::min()), Steady::min());
  EXPECT_EQ(DeadlineAfter(t, hours::min()), t + nanoseconds::min());
  EXPECT_EQ(DeadlineAfter(t, std::chrono::duration<double>(1e300)), Steady::max());
  EXPECT_EQ(SaturatingNanoseconds(hours(2562047)), hours(2562047));
  EXPECT_EQ(SaturatingNanoseconds(hours(2562048)), nanoseconds::max());
  EXPECT_EQ(SaturatingNanoseconds(hours(-2562048)), nanoseconds::min());
}

// A wait whose duration would carry its deadline past the clock's range
// waits for its source alone instead of timing out at once.
TEST(DeadlineAfter, WaitsTooLongToScheduleWaitForTheirSource) {
  Signal first, second;
  Task firer = Task::Start("firer", [&] {
    std::this_thread::sleep_for(20ms);  // most likely after the wait began
    first.Fire();
    std::this_thread::sleep_for(20ms);
    second.Fire();
  });
  EXPECT_TRUE(first.WaitFor(std::chrono::nanoseconds::max()));
  EXPECT_EQ(WaitAnyFor({&second}, std::chrono::hours::max()), 0);

  ManualClock clock;
  Signal stop;
  int got = -2;
  Task sleeper = Task::Start("sleeper", [&] {
    got = clock.WaitAny({&stop}, DeadlineAfter(clock.Steady(), std::chrono::nanoseconds::max()));
  });
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_FALSE(clock.AwaitSleepers(1, std::chrono::hours(24 * 365 * 100), 0s));
  stop.Fire();
  sleeper.Join();
  EXPECT_EQ(got, 0);
}

}  // namespace
}  // namespace qv::kit

#include "core/kit/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/kit/queue.h"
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

}  // namespace
}  // namespace qv::kit

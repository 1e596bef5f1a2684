#include "core/kit/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/kit/queue.h"
#include "core/kit/signal.h"

namespace qv::kit {
namespace {

using namespace std::chrono_literals;

TEST(Signal, ReleasesPresentAndFutureWaitersOnce) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(10ms));
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&] { s.Wait(); });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(s.WaitFor(0ms));
  s.Wait();  // a future waiter returns at once
}

TEST(WaitAny, ReportsTheFirstReadySourceInArgumentOrder) {
  Queue<int> a(1), b(1);
  Signal s;
  ASSERT_TRUE(b.Put(1));
  s.Fire();
  EXPECT_EQ(WaitAny({&a, &b, &s}), 1);
  b.Close();
  EXPECT_EQ(WaitAny({&a, &s}), 1);
  a.Close();
  EXPECT_EQ(WaitAny({&a, &s}), 0);  // a closed queue is ready: end-of-stream
}

TEST(WaitAny, TimesOutWhenNothingBecomesReady) {
  Queue<int> a(1);
  Signal s;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitAnyFor({&a, &s}, 30ms), kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(WaitAny, WakesForAChangeMadeByAnotherTask) {
  for (int round = 0; round < 200; ++round) {
    Queue<int> q(1);
    Signal s;
    std::thread t([&] {
      if (round % 2) {
        ASSERT_TRUE(q.Put(round));
      } else {
        s.Fire();
      }
    });
    int got = WaitAnyFor({&q, &s}, 10s);
    t.join();
    EXPECT_EQ(got, round % 2 ? 0 : 1) << "round " << round;
  }
}

// A consumer alternating between two producers' queues must see every item:
// a lost wake-up would leave it waiting until the (long) deadline.
TEST(WaitAny, NoLostWakeUpsUnderLoad) {
  constexpr int kEach = 20000;
  Queue<int> a(4), b(4);
  std::thread pa([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(a.Put(i));
    a.Close();
  });
  std::thread pb([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(b.Put(i));
    b.Close();
  });
  int got = 0;
  bool a_done = false, b_done = false;
  while (!a_done || !b_done) {
    Waitable* sa = a_done ? static_cast<Waitable*>(&b) : &a;
    int r = WaitAnyFor({sa, &b}, 30s);
    ASSERT_NE(r, kTimedOut);
    Queue<int>& q = (r == 0 && !a_done) ? a : b;
    if (auto v = q.TryTake()) {
      ++got;
    } else if (q.Drained()) {
      (&q == &a ? a_done : b_done) = true;
    }
  }
  pa.join();
  pb.join();
  EXPECT_EQ(got, 2 * kEach);
}

}  // namespace
}  // namespace qv::kit

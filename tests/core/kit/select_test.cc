#include "core/kit/select.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/kit/hooks.h"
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

std::atomic<int> contended_locks{0};
void countContended(int64_t) { contended_locks.fetch_add(1, std::memory_order_relaxed); }

// Pins the calling thread to the first processor it may run on.
void pinToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    return;
  }
}

// On one processor, as the agent runs, a woken waiter usually pre-empts the
// task that woke it. It then leaves its sources at once; had the waker still
// held the list of waiters while poking them, the waiter would find that
// lock held, block, and run again only once the waker let go of it: one
// wake-up more per hand-over. Lock contention is what the profiler's hook
// sees, so it counts those hand-overs here.
TEST(WaitAny, AWokenWaiterFindsNoLockOfItsWakerHeld) {
  constexpr int kHandOvers = 1000;
  Queue<int> items(1);
  Queue<int> taken(1);
  std::thread waiter([&] {
    pinToOneProcessor();
    for (int i = 0; i < kHandOvers; ++i) {
      ASSERT_EQ(WaitAnyFor({&items}, 10s), 0);
      ASSERT_TRUE(items.TryTake());
      ASSERT_TRUE(taken.Put(i));
    }
  });
  pinToOneProcessor();
  hooks::contended.store(&countContended);
  for (int i = 0; i < kHandOvers; ++i) {
    // The waiter is asleep in WaitAny by the time the previous item's
    // receipt is taken here (both run on one processor).
    ASSERT_EQ(items.TryPut(i), PutResult::kOk);
    ASSERT_TRUE(taken.Take());
  }
  hooks::contended.store(nullptr);
  waiter.join();
  // A waiter pre-empted in the middle of its own bookkeeping may rarely meet
  // the next hand-over; a waker holding its list met one in ten or more.
  EXPECT_LT(contended_locks.load(), kHandOvers / 50);
}

// Waiters that give up at their deadline while being poked: the poker must
// be done with a waiter's word before the waiter's frame is gone (the
// sanitizer builds see a late touch).
TEST(WaitAny, WaitersLeavingWhileBeingPokedAreLeftAlone) {
  Queue<int> q(1);
  std::atomic<bool> stop{false};
  std::thread poker([&] {
    while (!stop.load()) {
      (void)q.TryPut(1);
      (void)q.TryTake();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    (void)WaitAny({&q}, std::chrono::steady_clock::now() + std::chrono::microseconds(i % 50));
  }
  stop.store(true);
  poker.join();
}

}  // namespace
}  // namespace qv::kit

/*
 * Checks a bounded queue through its immediate and its waiting calls, and how closing turns puts
 * away while takes still drain what is left. The single-threaded tests compare exact results. The
 * threaded ones count outcomes in atomics, since threads may run in any order, and read the counts
 * only after joining them.
 */
#include "core/kit/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qv::kit {
namespace {

TEST(Queue, FifoWithinCapacityAndTryPutRefusesWhenFull) {
  Queue<int> q(2);
  EXPECT_EQ(q.TryPut(1), PutResult::kOk);
  EXPECT_EQ(q.TryPut(2), PutResult::kOk);
  EXPECT_EQ(q.TryPut(3), PutResult::kFull);
  EXPECT_EQ(q.TryTake(), 1);
  EXPECT_EQ(q.Take(), 2);
  EXPECT_EQ(q.TryTake(), std::nullopt);
  EXPECT_FALSE(q.Drained());
}

TEST(Queue, CloseDeliversWhatIsLeftThenEndOfStream) {
  Queue<int> q(3);
  ASSERT_TRUE(q.Put(7));
  q.Close();
  q.Close();  // idempotent
  EXPECT_FALSE(q.Put(8));
  EXPECT_EQ(q.TryPut(8), PutResult::kClosed);
  EXPECT_EQ(q.Take(), 7);
  EXPECT_EQ(q.Take(), std::nullopt);
  EXPECT_TRUE(q.Drained());
}

TEST(Queue, CloseReleasesBlockedTakersAndPutters) {
  Queue<int> empty(1);
  Queue<int> full(1);
  ASSERT_TRUE(full.Put(1));
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      if (!empty.Take()) released++;
    });
    ts.emplace_back([&] {
      if (!full.Put(2)) released++;
    });
  }
  // Gives the threads time to block. One that comes later finds its queue closed and counts all
  // the same, so the total does not depend on this delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  empty.Close();
  full.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(released, 8);
}

TEST(Queue, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
  Queue<int> q(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Take()) {
        sum += *v;
        count++;
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(q.Put(p * kEach + i));
    });
  }
  for (auto& t : producers) t.join();
  // Closed only after the producers are joined, so that no Put is refused; the consumers drain the
  // rest and then leave their loops.
  q.Close();
  for (auto& t : consumers) t.join();
  const long n = long(kProducers) * kEach;
  EXPECT_EQ(count, n);
  // Producer p puts p * 5000 + 1 to p * 5000 + 5000, so together they put 1 to 20000 once each:
  // 20000 * 20001 / 2 = 200010000.
  EXPECT_EQ(sum, n * (n + 1) / 2);
}

TEST(Queue, TakeUntilGivesUpAtTheDeadline) {
  Queue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.TakeUntil(start + std::chrono::milliseconds(30)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  EXPECT_FALSE(q.Closed());
}

}  // namespace
}  // namespace qv::kit

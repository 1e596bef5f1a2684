#include "core/kit/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/signal.h"

namespace qv::kit {
namespace {

using namespace std::chrono_literals;

// Runs the loop on a thread until `done` fires, then stops it. False when
// `done` has not fired in 10 s (a hang).
bool RunUntil(Loop& loop, Signal& done) {
  std::thread runner([&] { loop.Run(); });
  const bool fired = done.WaitFor(10s);
  loop.Quit();
  runner.join();
  return fired;
}

// Moves the clock once the loop is asleep on it.
void Advance(ManualClock& clock, std::chrono::nanoseconds d) {
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(d);
}

TEST(Loop, TimersRunInOrderAndOneWithSlackJoinsAnEarlierWakeUp) {
  ManualClock clock;
  Loop loop(clock);
  const auto t0 = clock.Steady();
  std::vector<std::string> ran;
  Signal quit;
  loop.At(t0 + 20ms, [&] { ran.push_back("b at 20"); });
  loop.At(t0 + 10ms, [&] { ran.push_back("a at 10"); });
  loop.At(t0 + 10ms, [&] { ran.push_back("a2 at 10, set later"); });
  loop.At(
      t0 + 14ms, [&] { ran.push_back("c at 14, slack 5: at 10"); }, 5ms);
  loop.At(
      t0 + 16ms, [&] { ran.push_back("d at 16, slack 5: alone at 16"); }, 5ms);
  const Loop::Id gone = loop.At(t0 + 12ms, [&] { ran.push_back("cancelled"); });
  loop.Cancel(gone);
  loop.At(t0 + 30ms, [&] {
    // A timer set for now by a callback runs in the same wake-up.
    loop.At(clock.Steady(), [&] {
      ran.push_back("set at 30 for 30");
      loop.Quit();
      quit.Fire();
    });
  });
  std::thread runner([&] { loop.Run(); });
  Advance(clock, 10ms);
  Advance(clock, 6ms);
  Advance(clock, 4ms);
  Advance(clock, 10ms);
  ASSERT_TRUE(quit.WaitFor(10s));
  runner.join();
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "a at 10", "a2 at 10, set later", "c at 14, slack 5: at 10",
                     "d at 16, slack 5: alone at 16", "b at 20", "set at 30 for 30"}));
}

// A timer with lateness waits for a wake-up the loop makes anyway, if one
// comes in time, and runs first in it; it never makes a late wake-up of its
// own.
TEST(Loop, ATimerWithLatenessJoinsALaterWakeUpOnlyWithinItsLateness) {
  ManualClock clock;
  Loop loop(clock);
  const auto t0 = clock.Steady();
  std::vector<std::string> ran;
  Signal quit;
  auto at = [&](const char* name) {
    return [&, name] {
      ran.push_back(std::string(name) + " at " + std::to_string((clock.Steady() - t0) / 1ms));
    };
  };
  loop.At(t0 + 10ms, at("a, late 10"), 0ns, 10ms);
  loop.At(t0 + 15ms, at("b"));
  loop.At(t0 + 30ms, at("c, late 5"), 0ns, 5ms);
  loop.At(t0 + 40ms, at("d"));
  loop.At(
      t0 + 50ms,
      [&] {
        at("e, late 20, alone")();
        loop.Quit();
        quit.Fire();
      },
      0ns, 20ms);
  std::thread runner([&] { loop.Run(); });
  for (auto step : {10ms, 5ms, 15ms, 10ms, 10ms}) Advance(clock, step);
  ASSERT_TRUE(quit.WaitFor(10s));
  runner.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"a, late 10 at 15", "b at 15", "c, late 5 at 30",
                                           "d at 40", "e, late 20, alone at 50"}));
}

// The loop's sources are the queues and signals threads use: a thread puts,
// the loop takes and answers through another queue; posts from a thread
// run on the loop in order; a callback may unwatch itself.
TEST(Loop, ServesQueuesPostsAndSignalsFromOtherThreads) {
  Loop loop;
  Queue<int> in(4), out(4);
  Signal once, onceSeen;
  int onceCalls = 0;
  loop.Watch(in, [&] {
    while (auto v = in.TryTake()) ASSERT_EQ(out.TryPut(*v * 10), PutResult::kOk);
  });
  Loop::Id onceWatch = 0;
  onceWatch = loop.Watch(once, [&] {
    ++onceCalls;
    loop.Unwatch(onceWatch);
    onceSeen.Fire();
  });
  std::thread runner([&] { loop.Run(); });
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(in.Put(i));
    EXPECT_EQ(out.Take(), i * 10);
  }
  once.Fire();
  ASSERT_TRUE(onceSeen.WaitFor(10s));
  std::vector<int> order;
  Signal posted;
  for (int i = 0; i < 3; ++i) loop.Post([&, i] { order.push_back(i); });
  loop.Post([&] { posted.Fire(); });
  ASSERT_TRUE(posted.WaitFor(10s));
  loop.Quit();
  runner.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(onceCalls, 1);  // a fired signal stays ready: unwatched, it is not called again
}

// A producer on the loop that finds a queue full waits for its room without
// blocking the loop; the room comes from a thread that takes.
TEST(Loop, AFullQueuesRoomIsASource) {
  Loop loop;
  Queue<int> q(1);
  ASSERT_EQ(q.TryPut(1), PutResult::kOk);
  int held = 2;
  Signal queued;
  Loop::Id room = 0;
  room = loop.Watch(q.Room(), [&] {
    if (q.TryPutFrom(held) != PutResult::kOk) return;
    loop.Unwatch(room);
    queued.Fire();
  });
  Signal ticked;
  loop.At(loop.clock().Steady(), [&] { ticked.Fire(); });
  std::thread runner([&] { loop.Run(); });
  ASSERT_TRUE(ticked.WaitFor(10s));  // the loop runs on while the producer waits
  EXPECT_FALSE(queued.Fired());
  EXPECT_EQ(q.Take(), 1);
  ASSERT_TRUE(queued.WaitFor(10s));
  EXPECT_EQ(q.Take(), 2);
  loop.Quit();
  runner.join();
}

// A queue that still holds items after its callback (it took one of
// several, or more came while it ran) is served again without a new put.
TEST(Loop, ACallbackThatLeavesItemsIsCalledAgain) {
  Loop loop;
  Queue<int> q(8);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q.TryPut(i), PutResult::kOk);
  std::vector<int> taken;
  Signal done;
  loop.Watch(q, [&] {
    const int v = *q.TryTake();
    taken.push_back(v);
    if (v == 1) {
      ASSERT_EQ(q.TryPut(4), PutResult::kOk);
    }
    if (v == 4) done.Fire();
  });
  ASSERT_TRUE(RunUntil(loop, done));
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4}));
}

// Watches changed by a callback count from then on: a source fired before
// it was watched is served, one unwatched by another watch's callback in
// the round it is ready in is not called, and one that a thread makes
// ready while a callback runs is served after it.
TEST(Loop, WatchesChangedByCallbacksTakeEffectAtOnce) {
  Loop loop;
  Signal a, b, c, done;
  Queue<int> q(1);
  a.Fire();
  b.Fire();
  c.Fire();
  std::vector<std::string> ran;
  Loop::Id aw = 0, bw = 0, cw = 0;
  aw = loop.Watch(a, [&] {
    ran.push_back("a");
    loop.Unwatch(aw);
    loop.Unwatch(bw);
    cw = loop.Watch(c, [&] {
      ran.push_back("c");
      loop.Unwatch(cw);
      // The thread puts while this callback runs.
      std::thread([&] { ASSERT_EQ(q.TryPut(1), PutResult::kOk); }).join();
    });
  });
  bw = loop.Watch(b, [&] {
    ran.push_back("b");
    loop.Unwatch(bw);
  });
  loop.Watch(q, [&] {
    if (!q.TryTake()) return;
    ran.push_back("q");
    done.Fire();
  });
  ASSERT_TRUE(RunUntil(loop, done));
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c", "q"}));
}

// The loop lets go of its sources when Run() returns and takes them up
// again in the next Run(): what was put or posted in between is served.
TEST(Loop, RunsAgainWithWhatCameBetweenRuns) {
  Loop loop;
  Queue<int> q(4);
  std::vector<int> taken;
  Signal first, second;
  loop.Watch(q, [&] {
    while (auto v = q.TryTake()) taken.push_back(*v);
    (taken.size() == 1 ? first : second).Fire();
  });
  ASSERT_EQ(q.TryPut(1), PutResult::kOk);
  ASSERT_TRUE(RunUntil(loop, first));
  ASSERT_EQ(q.TryPut(2), PutResult::kOk);
  bool posted = false;
  loop.Post([&] { posted = true; });
  ASSERT_TRUE(RunUntil(loop, second));
  EXPECT_EQ(taken, (std::vector<int>{1, 2}));
  EXPECT_TRUE(posted);
}

// A watch dropped while a thread keeps poking its source goes only once no
// poke is on its way to it (the sanitizer builds see one that is not).
TEST(Loop, AWatchDroppedWhileAThreadPutsGoesSafely) {
  Loop loop;
  Queue<int> q(1);
  constexpr int kItems = 2000;
  int taken = 0;
  Signal done;
  std::function<void()> take;
  Loop::Id w = 0;
  take = [&] {
    if (!q.TryTake()) return;
    // A new watch for every item: the old one goes at the end of the round.
    loop.Unwatch(w);
    w = loop.Watch(q, take);
    if (++taken == kItems) done.Fire();
  };
  w = loop.Watch(q, take);
  std::atomic<bool> stop{false};  // a loop that stops taking
  std::thread producer([&] {
    for (int i = 0; i < kItems && !stop.load();) {
      if (q.TryPut(i) == PutResult::kOk) ++i;
    }
  });
  EXPECT_TRUE(RunUntil(loop, done));
  stop = true;
  producer.join();
}

// A loop asleep on a manual clock until a far timer wakes for each put from
// another thread, and for Quit().
TEST(Loop, AThreadWakesALoopAsleepOnAManualClock) {
  ManualClock clock;
  Loop loop(clock);
  Queue<int> in(1), out(1);
  loop.Watch(in, [&] {
    if (auto v = in.TryTake()) {
      ASSERT_EQ(out.TryPut(*v), PutResult::kOk);
    }
  });
  loop.At(clock.Steady() + 1h, [] {});
  std::thread runner([&] { loop.Run(); });
  // Several rounds: a put may land before the loop is quite asleep.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    ASSERT_EQ(in.TryPut(i), PutResult::kOk);
    const std::optional<int> v = out.TakeUntil(std::chrono::steady_clock::now() + 10s);
    EXPECT_EQ(v, i);
    if (v != i) break;
  }
  loop.Quit();
  clock.Advance(2h);  // lets a loop deaf to puts reach the Quit() all the same
  runner.join();
}

}  // namespace
}  // namespace qv::kit

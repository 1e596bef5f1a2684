// The ticker with its own task and base timer: alignment, the stop and
// finish handshake, cancellation, and many tasks at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/kit/signal.h"
#include "core/polytick/polytick.h"

namespace qv::polytick {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Only catches hangs; never a measure of speed.
constexpr auto kPatience = 10s;

std::optional<TimePoint> NextTick(TickQueue& q) {
  return q.TakeUntil(std::chrono::steady_clock::now() + kPatience);
}

TEST(AlignmentWait, ReachesTheNextInstantAtTheOffset) {
  struct Case {
    nanoseconds now, base, offset, want;
  };
  const Case cases[] = {
      {1000s + 300ms, 1s, 1s, 700ms},  // 12:00:00.300 -> 12:00:01.000
      {1000s, 1s, 1s, 1s},             // exactly on a second: a full second
      {1000s + 999'999'999ns, 1s, 1s, 1ns},
      {1000s + 300ms, 1s, 0s, 700ms},
      {1000s, 1s, 0s, 0s},          // already at the offset: no wait
      {1250ms, 100ms, 30ms, 80ms},  // past the offset: the next period's
      {1210ms, 100ms, 30ms, 20ms},  // before the offset: this period's
      {1230ms, 100ms, 30ms, 0ms},
      {1050ms, 100ms, 1s, 950ms},  // an offset beyond the base period
      {-300ms, 1s, 0s, 300ms},     // a clock before the epoch
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignmentWait(c.now, c.base, c.offset), c.want)
        << c.now.count() << " " << c.base.count() << " " << c.offset.count();
  }
}

TEST(Ticker, RejectsANonPositiveBasePeriod) {
  EXPECT_THROW(New(0s, 1s), std::invalid_argument);
  EXPECT_THROW(New(-1s, -1s), std::invalid_argument);
}

// Signed distance from the nearest whole second.
nanoseconds OffWholeSecond(TimePoint t) {
  return t.time_since_epoch() - std::chrono::round<std::chrono::seconds>(t.time_since_epoch());
}

TEST(Ticker, TicksFallOnWholeSeconds) {
  // A wall clock that reads hh:mm:ss.300 right now, so that a ticker that
  // did not wait for the next second would show it in its first stamp.
  const nanoseconds frac = system_clock::now().time_since_epoch() % 1s;
  const nanoseconds shift = 300ms - frac;
  WallClock clock = [shift] { return system_clock::now() + shift; };
  const TimePoint start = clock();

  auto ticker = New(1s, 1s, clock);
  auto sub = ticker->Subscribe("SendLoop");
  TickQueue& q = sub->C();
  const auto first = NextTick(q);
  const auto second = NextTick(q);
  ASSERT_TRUE(first && second);

  const auto whole = std::chrono::ceil<std::chrono::seconds>(start);
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*first), whole);
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(*second), whole + 1s);
  for (TimePoint t : {*first, *second}) {
    // Late by a scheduling delay at most; early only by clock slewing.
    EXPECT_GT(OffWholeSecond(t), -50ms);
    EXPECT_LT(OffWholeSecond(t), 250ms);
  }
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
}

TEST(Ticker, ShortPeriodDeliversUntilStopped) {
  auto ticker = New(20ms, -1ns);  // no alignment
  auto sub = ticker->Subscribe("s");
  TickQueue& q = sub->C();
  std::optional<TimePoint> last;
  for (int i = 0; i < 5; ++i) {
    const auto t = NextTick(q);
    ASSERT_TRUE(t);
    if (last) {
      EXPECT_GT(*t, *last);
    }
    last = t;
  }
  EXPECT_EQ(ticker->String(), "running [s]");

  ticker->Stop();
  // The stream ends; at most a tick delivered before Stop is still read.
  int after_stop = 0;
  while (NextTick(q)) ++after_stop;
  EXPECT_LE(after_stop, 1);
  EXPECT_TRUE(q.Drained());
  EXPECT_FALSE(ticker->FinishCh().Fired());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
}

TEST(Ticker, LateLoopGetsOnePendingTickAndLosesTheRest) {
  // The wall clock stalls the ticker's task once for ten and a half base
  // periods. A timer that kept a backlog would catch up with ten ticks in a
  // row; this one delivers the one pending tick and loses the rest.
  constexpr auto kBase = 20ms;
  auto calls = std::make_shared<int>(0);
  WallClock stalling = [calls, kBase] {
    if (++*calls == 3) std::this_thread::sleep_for(kBase * 21 / 2);
    return system_clock::now();
  };
  const auto start = std::chrono::steady_clock::now();
  auto ticker = New(kBase, -1ns, stalling);
  auto sub = ticker->Subscribe("never-reads");
  sub->C();
  std::this_thread::sleep_for(30 * kBase);
  // Every pass after the first drops a tick for a reader that never reads.
  const int64_t passes = ticker->Dropped() + 1;
  const int64_t dues = (std::chrono::steady_clock::now() - start) / kBase;
  EXPECT_LE(passes, dues - 8) << "late ticks were caught up";
  ticker->Stop();
  sub->Unsubscribe();
}

TEST(Ticker, StopDuringAlignmentEndsStreamsWithoutTicks) {
  // A frozen clock just past the epoch: the alignment wait is an hour.
  auto ticker = New(1h, 0s, [] { return TimePoint(1ns); });
  auto sub = ticker->Subscribe("s");
  auto idle = ticker->Subscribe("idle");
  TickQueue& q = sub->C();
  EXPECT_EQ(ticker->String(), "aligning [idle s]");

  ticker->Stop();
  EXPECT_EQ(NextTick(q), std::nullopt);  // ended without waiting out the hour
  EXPECT_EQ(idle->C().Take(), std::nullopt);
  EXPECT_FALSE(ticker->FinishCh().Fired());
  sub->Unsubscribe();
  idle->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Fired());
}

TEST(Ticker, WithContextStopsOnCancellation) {
  kit::Signal cancel;  // outlives the ticker
  auto ticker = New(20ms, -1ns);
  EXPECT_EQ(&ticker->WithContext(cancel), ticker.get());
  auto sub = ticker->Subscribe("s");
  TickQueue& q = sub->C();
  ASSERT_TRUE(NextTick(q));
  EXPECT_FALSE(ticker->Stopped());

  cancel.Fire();
  EXPECT_TRUE(ticker->StopCh().WaitFor(kPatience));
  EXPECT_TRUE(ticker->Stopped());
  while (NextTick(q)) {
  }
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
}

TEST(Ticker, WithContextWatcherEndsWhenStoppedFirst) {
  kit::Signal never;
  auto ticker = New(20ms, -1ns);
  ticker->WithContext(never).WithContext(never);
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().Fired());
  ticker.reset();  // joins the watchers: hangs if they did not end
  EXPECT_FALSE(never.Fired());
}

TEST(Ticker, DestroyingTheTickerEndsStreams) {
  auto ticker = New(5ms, -1ns);
  auto sub = ticker->Subscribe("s");
  TickQueue& q = sub->C();
  ASSERT_TRUE(NextTick(q));
  ticker.reset();
  while (NextTick(q)) {
  }
  EXPECT_TRUE(q.Drained());
  sub->Unsubscribe();
}

// Tasks subscribing, reading, re-timing and leaving while the clock runs
// fast and is stopped in the middle. The shutdown handshake must complete
// once every task has left.
TEST(Ticker, ManyTasksSubscribeReadAndLeave) {
  auto ticker = New(1ms, -1ns);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      const std::string name = "w" + std::to_string(w % 3);  // two share a name
      for (int round = 0; round < 30; ++round) {
        auto sub = round % 5 == 4 ? ticker->DrySubscribe(name) : ticker->Subscribe(name);
        TickQueue& q = sub->C();
        if (round % 3 == 1) sub->SetPeriod(2, round % 2);
        if (round % 4 == 2) sub->NukeOnDroppedRate(40);
        for (int i = 0; i < 3; ++i) {
          if (!q.TakeUntil(std::chrono::steady_clock::now() + 50ms)) break;
        }
        (void)sub->NukedByDroppedRate();
        sub->Unsubscribe();
      }
      // The last subscription reads until the end of the stream.
      auto sub = ticker->Subscribe(name + "-last");
      TickQueue& q = sub->C();
      while (NextTick(q)) {
      }
      sub->Unsubscribe();
    });
  }
  for (int i = 0; i < 20; ++i) {
    (void)ticker->DroppedDetails();
    (void)ticker->Dropped();
    (void)ticker->String();
    (void)ticker->IsSubscribed("w0");
    std::this_thread::sleep_for(5ms);
  }
  ticker->Stop();
  for (auto& t : workers) t.join();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
  const auto details = ticker->DroppedDetails();
  EXPECT_EQ(details.size(), 1u);  // everyone has left
  EXPECT_EQ(details.at("ticker"), ticker->Dropped());
}

}  // namespace
}  // namespace qv::polytick

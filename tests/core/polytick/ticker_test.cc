// The ticker with its own task and base timer, or with that task run on an
// event loop: alignment, the stop and finish handshake, cancellation, and
// many tasks at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/loop.h"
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

// Moves a hand-driven clock once the ticker's task is asleep on it, and
// waits until the task has acted on the move (it is asleep again).
void Pass(kit::ManualClock& clock, nanoseconds step) {
  ASSERT_TRUE(clock.AwaitSleepers(1));
  clock.Advance(step);
  ASSERT_TRUE(clock.AwaitSleepers(1, 24h));
}

// The same ticker with its task on a thread of its own or on an event loop
// (run by a thread of the test's): every case below holds for both.
class DrivenTicker : public ::testing::TestWithParam<bool> {
 protected:
  bool onLoop() const { return GetParam(); }
  // The clock outlives the loop that waits on it.
  kit::ManualClock& NewClock(TimePoint wall = kit::ManualClock().Wall()) {
    clock_ = std::make_unique<kit::ManualClock>(wall);
    return *clock_;
  }
  std::shared_ptr<Ticker> Make(nanoseconds base, nanoseconds offset, kit::ManualClock& clock) {
    if (!onLoop()) return New(base, offset, clock);
    loop_ = std::make_unique<kit::Loop>(clock);
    auto t = New(*loop_, base, offset);
    runner_ = std::thread([this] { loop_->Run(); });
    return t;
  }
  void TearDown() override {
    if (!runner_.joinable()) return;
    loop_->Quit();
    runner_.join();
  }

 private:
  std::unique_ptr<kit::ManualClock> clock_;
  std::unique_ptr<kit::Loop> loop_;
  std::thread runner_;
};

INSTANTIATE_TEST_SUITE_P(TaskOrLoop, DrivenTicker, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OnALoop" : "OwnTask"; });

TEST_P(DrivenTicker, TicksFallOnWholeSeconds) {
  // The wall clock reads hh:mm:ss.300, so that a ticker that did not wait
  // for the next second would show it in its first stamp.
  const TimePoint start = TimePoint(1'700'000'000s + 300ms);
  kit::ManualClock& clock = NewClock(start);
  auto ticker = Make(1s, 1s, clock);
  auto sub = ticker->Subscribe("SendLoop");
  TickQueue& q = sub->C();
  Pass(clock, 699ms);
  EXPECT_FALSE(q.TryTake()) << "ticked before the whole second";
  Pass(clock, 1ms);
  EXPECT_EQ(q.TryTake(), TimePoint(1'700'000'001s));
  Pass(clock, 1s);
  EXPECT_EQ(q.TryTake(), TimePoint(1'700'000'002s));
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
}

TEST_P(DrivenTicker, ShortPeriodDeliversUntilStopped) {
  kit::ManualClock& clock = NewClock();
  const TimePoint start = clock.Wall();
  auto ticker = Make(20ms, -1ns, clock);  // no alignment
  auto sub = ticker->Subscribe("s");
  TickQueue& q = sub->C();
  for (int i = 1; i <= 5; ++i) {
    Pass(clock, 20ms);
    EXPECT_EQ(q.TryTake(), start + i * 20ms);
  }
  EXPECT_EQ(ticker->String(), "running [s]");

  Pass(clock, 20ms);  // left unread when the ticker stops
  ticker->Stop();
  // The stream ends; a tick delivered before Stop is still read.
  EXPECT_EQ(NextTick(q), start + 120ms);
  EXPECT_EQ(NextTick(q), std::nullopt);
  EXPECT_TRUE(q.Drained());
  EXPECT_FALSE(ticker->FinishCh().Fired());
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
}

TEST_P(DrivenTicker, LateLoopGetsOnePendingTickAndLosesTheRest) {
  // The ticker's task wakes once ten and a half base periods late. A timer
  // that kept a backlog would catch up with ten ticks in a row; this one
  // delivers the one pending tick, stamped with its own due instant, and
  // loses the rest.
  constexpr auto kBase = 20ms;
  kit::ManualClock& clock = NewClock();
  const TimePoint start = clock.Wall();
  auto ticker = Make(kBase, -1ns, clock);
  auto sub = ticker->Subscribe("reader");
  TickQueue& q = sub->C();
  Pass(clock, kBase);
  EXPECT_EQ(q.TryTake(), start + kBase);
  Pass(clock, kBase * 21 / 2);
  EXPECT_EQ(q.TryTake(), start + 2 * kBase);
  Pass(clock, kBase / 2);  // back in step with the original period
  EXPECT_EQ(q.TryTake(), start + 12 * kBase);
  EXPECT_EQ(ticker->Dropped(), 0);
  ticker->Stop();
  sub->Unsubscribe();
}

TEST_P(DrivenTicker, StopDuringAlignmentEndsStreamsWithoutTicks) {
  // A clock just past the epoch: the alignment wait is an hour.
  kit::ManualClock& clock = NewClock(TimePoint(1ns));
  auto ticker = Make(1h, 0s, clock);
  auto sub = ticker->Subscribe("s");
  auto idle = ticker->Subscribe("idle");
  TickQueue& q = sub->C();
  EXPECT_EQ(ticker->String(), "aligning [idle s]");
  ASSERT_TRUE(clock.AwaitSleepers(1));

  ticker->Stop();
  EXPECT_EQ(NextTick(q), std::nullopt);  // ended without waiting out the hour
  EXPECT_EQ(idle->C().Take(), std::nullopt);
  EXPECT_FALSE(ticker->FinishCh().Fired());
  sub->Unsubscribe();
  idle->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Fired());
}

// A loop that starts running late, as the agent's does once its start-up
// is over, still ticks on whole seconds: the first tick is stamped with its
// own instant and the next falls a whole base period after it.
TEST(LoopTicker, ALateLoopKeepsTheAlignment) {
  const TimePoint start = TimePoint(1'700'000'000s + 300ms);
  kit::ManualClock clock(start);
  kit::Loop loop(clock);
  auto ticker = New(loop, 1s, 1s);
  auto sub = ticker->Subscribe("SendLoop");
  TickQueue& q = sub->C();
  clock.Advance(2s + 100ms);  // 12:00:02.400, before the loop runs at all
  std::thread runner([&] { loop.Run(); });
  EXPECT_EQ(NextTick(q), TimePoint(1'700'000'001s));
  Pass(clock, 599ms);
  EXPECT_FALSE(q.TryTake());
  Pass(clock, 1ms);
  EXPECT_EQ(q.TryTake(), TimePoint(1'700'000'003s));
  ticker->Stop();
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
  loop.Quit();
  runner.join();
}

// A tick waits, within what its readers allow, for a wake-up the loop makes
// anyway (here a timer 40 ms past each second), and keeps its stamp; a
// reader that wants it on time (SendLoop, from its next check-in on) gets it
// on time, and with it every other reader.
TEST(LoopTicker, ATickWaitsForALaterWakeUpOnlyWhenEveryReaderAllowsIt) {
  const TimePoint start = TimePoint(1'700'000'000s + 300ms);
  kit::ManualClock clock(start);
  kit::Loop loop(clock);
  auto ticker = New(loop, 1s, 1s);
  auto late = ticker->Subscribe("GetApiTraffic");
  late->AcceptLateTicks(60ms);
  auto onTime = ticker->Subscribe("SendLoop");
  onTime->IgnoreTicksBefore(TimePoint(1'700'000'003s));
  TickQueue& lateQ = late->C();
  TickQueue& onTimeQ = onTime->C();
  kit::Clock::SteadyTime otherAt = clock.Steady() + 740ms;  // every second, 40 ms past it
  std::function<void()> other = [&] { loop.At(otherAt += 1s, other); };
  loop.At(otherAt, other);
  std::thread runner([&] { loop.Run(); });

  Pass(clock, 700ms);  // 1 s: the end of the alignment wait is on time
  EXPECT_EQ(lateQ.TryTake(), TimePoint(1'700'000'001s));
  Pass(clock, 40ms);
  Pass(clock, 960ms);  // 2 s: held back for the wake-up at 2.040 s
  EXPECT_FALSE(lateQ.TryTake());
  Pass(clock, 40ms);
  EXPECT_EQ(lateQ.TryTake(), TimePoint(1'700'000'002s)) << "stamped with its own instant";
  Pass(clock, 960ms);  // 3 s: SendLoop's, on time for every reader
  EXPECT_EQ(lateQ.TryTake(), TimePoint(1'700'000'003s));
  EXPECT_EQ(onTimeQ.TryTake(), TimePoint(1'700'000'003s));
  EXPECT_EQ(ticker->Dropped(), 0);

  ticker->Stop();
  late->Unsubscribe();
  onTime->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(kPatience));
  loop.Quit();
  runner.join();
}

TEST(Ticker, WithContextStopsOnCancellation) {
  kit::Signal cancel;  // outlives the ticker
  kit::ManualClock clock;
  auto ticker = New(20ms, -1ns, clock);
  EXPECT_EQ(&ticker->WithContext(cancel), ticker.get());
  auto sub = ticker->Subscribe("s");
  TickQueue& q = sub->C();
  Pass(clock, 20ms);
  ASSERT_TRUE(q.TryTake());
  EXPECT_FALSE(ticker->Stopped());

  cancel.Fire();
  EXPECT_TRUE(ticker->StopCh().WaitFor(kPatience));
  EXPECT_TRUE(ticker->Stopped());
  EXPECT_EQ(NextTick(q), std::nullopt);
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
  kit::ManualClock clock;  // outlives the ticker
  auto ticker = New(5ms, -1ns, clock);
  auto sub = ticker->Subscribe("s");
  TickQueue& q = sub->C();
  Pass(clock, 5ms);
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

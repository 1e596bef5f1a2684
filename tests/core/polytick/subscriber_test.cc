// Delivery rules of the ticker, driven tick by tick through a hand-driven
// ticker so that every outcome is exact.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/polytick/polytick.h"

namespace qv::polytick {
namespace {

using namespace std::chrono_literals;

TimePoint At(int64_t second) { return TimePoint(std::chrono::seconds(second)); }

class ManualTickerTest : public ::testing::Test {
 protected:
  // One base tick; returns its stamp.
  TimePoint Tick() {
    const TimePoint t = At(++n_);
    ticker_->Tick(t);
    return t;
  }

  std::shared_ptr<ManualTicker> ticker_ = NewManual();
  int64_t n_ = 1000;
};

TEST_F(ManualTickerTest, NeverStartedSubscriberGetsNothingButHoldsFinish) {
  auto idle = ticker_->Subscribe("idle");
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(idle->C().Size(), 0u);  // C() only now: nothing was delivered before
  EXPECT_EQ(ticker_->Dropped(), 0);

  ticker_->Stop();
  EXPECT_TRUE(ticker_->StopCh().Fired());
  EXPECT_FALSE(ticker_->FinishCh().Fired());
  EXPECT_TRUE(idle->C().Drained());  // stream ended by Stop
  idle->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Fired());
  idle->Unsubscribe();  // harmless
  EXPECT_FALSE(ticker_->IsSubscribed("idle"));
}

TEST_F(ManualTickerTest, SlowReaderDropsAndGetsTheNewestTick) {
  auto fast = ticker_->Subscribe("fast");
  auto slow = ticker_->Subscribe("slow");
  TickQueue& fq = fast->C();
  TickQueue& sq = slow->C();
  for (int i = 0; i < 10; ++i) {
    const TimePoint t = Tick();
    EXPECT_EQ(fq.TryTake(), t);
    if (i % 2 == 1) {  // every other tick, the newer one
      EXPECT_EQ(sq.TryTake(), t);
    }
  }
  const std::map<std::string, int64_t> want{{"fast", 0}, {"slow", 5}, {"ticker", 5}};
  EXPECT_EQ(ticker_->DroppedDetails(), want);
  EXPECT_EQ(ticker_->Dropped(), 5);
}

TEST_F(ManualTickerTest, DroppedDetailsKeepsTheTotalLast) {
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));

  auto named = ticker_->Subscribe("ticker");  // a subscriber may carry the name
  auto other = ticker_->Subscribe("other");
  named->C();
  other->C();
  for (int i = 0; i < 3; ++i) Tick();  // 2 drops each
  named->SetPeriod(0, 0);              // paused: no more drops for it
  for (int i = 0; i < 3; ++i) Tick();  // 3 more for "other"
  EXPECT_EQ(ticker_->DroppedDetails(),
            (std::map<std::string, int64_t>{{"other", 5}, {"ticker", 7}}));

  // Drops of subscribers that have left still count in the total.
  named->Unsubscribe();
  other->Unsubscribe();
  EXPECT_EQ(ticker_->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 7}}));
}

TEST_F(ManualTickerTest, SetPeriodSchedulesDeliveries) {
  struct Case {
    int64_t period, offset;
    std::string want;  // one letter per base tick: D delivered, - not
  };
  const Case cases[] = {
      {3, 2, "D--D--D"},  {3, 0, "--D--D-"}, {3, 1, "-D--D--"}, {3, 5, "D--D--D"},
      {3, -1, "D--D--D"}, {0, 0, "-------"}, {0, 7, "-------"}, {-2, 1, "-------"},
      {1, 0, "DDDDDDD"},  {1, 9, "DDDDDDD"},
  };
  for (const Case& c : cases) {
    auto sub = ticker_->Subscribe("s");
    TickQueue& q = sub->C();
    sub->SetPeriod(c.period, c.offset);
    std::string got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const TimePoint t = Tick();
      auto item = q.TryTake();
      got += item ? 'D' : '-';
      if (item) {
        EXPECT_EQ(*item, t);
      }
    }
    EXPECT_EQ(got, c.want) << "period " << c.period << " offset " << c.offset;
    sub->Unsubscribe();
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(ManualTickerTest, PeriodChangeDiscardsTheWaitingTickUncounted) {
  struct Case {
    int64_t first_period, period, offset;
    std::string want;
  };
  const Case cases[] = {
      // The unread tick is thrown away and counts as one of the ticks to skip.
      {1, 3, 0, "-D--D"},
      // Same period: the tick stays, so the next delivery replaces it (a drop).
      {1, 1, 0, "DDDDD"},
      // Pausing counts as a change.
      {1, 0, 0, "-----"},
  };
  for (const Case& c : cases) {
    auto sub = ticker_->Subscribe("s");
    TickQueue& q = sub->C();
    sub->SetPeriod(c.first_period, 0);
    Tick();  // left unread
    const int64_t before = ticker_->Dropped();
    sub->SetPeriod(c.period, c.offset);
    std::string got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      Tick();
      got += q.TryTake() ? 'D' : '-';
    }
    EXPECT_EQ(got, c.want) << c.first_period << "->" << c.period;
    const int64_t want_dropped = c.period == c.first_period ? 1 : 0;
    EXPECT_EQ(ticker_->Dropped() - before, want_dropped) << c.first_period << "->" << c.period;
    sub->Unsubscribe();
  }
}

// After `lead` deliveries, outcomes alternate delivered, dropped: the worst a
// reader can do, since a run of drops is recorded once. Returns the 1-based
// outcome at which the dropped-rate rule ended the stream, or 0 if it never
// did within `outcomes`.
int NukedAtOutcome(ManualTicker& ticker, int64_t percent, int lead, int outcomes) {
  auto sub = ticker.Subscribe("rated");
  TickQueue& q = sub->C();
  sub->NukeOnDroppedRate(percent);
  int64_t second = 5000;
  int nuked_at = 0;
  for (int outcome = 1; outcome <= outcomes && nuked_at == 0; ++outcome) {
    ticker.Tick(At(++second));
    if (sub->NukedByDroppedRate()) nuked_at = outcome;
    if (outcome <= lead || (outcome - lead) % 2 == 0) q.TryTake();
  }
  if (nuked_at != 0) {
    // The tick of the nuke is not delivered: the stream is over.
    EXPECT_EQ(q.TryTake(), std::nullopt);
    EXPECT_TRUE(q.Drained());
  }
  sub->Unsubscribe();
  return nuked_at;
}

TEST_F(ManualTickerTest, DroppedRateRuleNukesNoEarlierThanThe32ndOutcome) {
  struct Case {
    int64_t percent;
    int lead;
    int want_outcome;  // 0: never
  };
  const Case cases[] = {
      {30, 0, 32},              // 16 of 32 delivered is below the 70 required
      {30, 1, 33},              // the drop at outcome 31 is not yet checked
      {49, 0, 32},              // 50 below 51
      {50, 0, 0},               // 16 of 32 is not below 16: alternating never falls below half
      {50, 9, 0},  {1, 0, 32},  // 99% required
      {99, 0, 0},               // 1% required
      {0, 0, 0},   {100, 0, 0}, {-5, 0, 0}, {150, 0, 0},  // out of 1..99: rule off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NukedAtOutcome(*ticker_, c.percent, c.lead, 96), c.want_outcome)
        << c.percent << " after " << c.lead;
  }
}

TEST_F(ManualTickerTest, RunOfDropsIsRecordedOnce) {
  auto sub = ticker_->Subscribe("s");
  TickQueue& q = sub->C();
  sub->NukeOnDroppedRate(30);
  for (int i = 0; i < 31; ++i) {
    Tick();
    q.TryTake();
  }
  // Were each of these drops recorded, the rate would fall below 70% after a
  // handful of them.
  for (int i = 0; i < 101; ++i) Tick();
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_EQ(ticker_->Dropped(), 100);
  EXPECT_TRUE(q.TryTake().has_value());

  // Turning the rule on again starts a fresh average.
  sub->NukeOnDroppedRate(30);
  for (int i = 0; i < 40; ++i) Tick();
  EXPECT_FALSE(sub->NukedByDroppedRate());
}

// A reader that tells the ticker which ticks it discards is not handed
// them, yet counts exactly like one that takes every tick and throws the
// early ones away: by drops, by the dropped-rate rule, by what it reads.
TEST_F(ManualTickerTest, IgnoredTicksCountAsReadAtOnce) {
  auto taker = ticker_->Subscribe("taker");
  auto ignorer = ticker_->Subscribe("ignorer");
  TickQueue& tq = taker->C();
  TickQueue& iq = ignorer->C();
  taker->NukeOnDroppedRate(10);
  ignorer->NukeOnDroppedRate(10);
  const int64_t horizon = n_ + 40;  // ticks stamped before it are discarded
  ignorer->IgnoreTicksBefore(At(horizon));
  // busy: the reader reads nothing over these ticks (a request in flight).
  auto busy = [](int i) { return (i >= 5 && i < 9) || (i >= 20 && i < 30) || i >= 50; };
  std::vector<TimePoint> tookT, tookI;
  for (int i = 0; i < 60; ++i) {
    // Getting busy, the reader first stops covering ticks; it covers them
    // again once it waits.
    if (busy(i) && !busy(i - 1)) ignorer->IgnoreTicksBefore(TimePoint::min());
    const TimePoint t = Tick();
    if (busy(i)) continue;
    if (t < At(horizon) && !busy(i - 1)) {
      EXPECT_EQ(iq.Size(), 0u) << "tick " << i << " is not handed to the reader";
    }
    // The taker takes whatever is there and keeps only late enough ones.
    if (auto x = tq.TryTake(); x && *x >= At(horizon)) tookT.push_back(*x);
    if (auto x = iq.TryTake(); x && *x >= At(horizon)) tookI.push_back(*x);
    ignorer->IgnoreTicksBefore(At(horizon));
  }
  EXPECT_EQ(tookI, tookT);
  EXPECT_FALSE(tookT.empty());
  EXPECT_EQ(ticker_->DroppedDetails().at("ignorer"), ticker_->DroppedDetails().at("taker"));
  EXPECT_GT(ticker_->DroppedDetails().at("taker"), 0);
  EXPECT_EQ(ignorer->NukedByDroppedRate(), taker->NukedByDroppedRate());
  EXPECT_EQ(iq.TryTake(), tq.TryTake()) << "the tick left unread";

  // Every tick ignored, none unread: nothing is ever queued or dropped.
  ignorer->IgnoreTicksBefore(TimePoint::max());
  for (int i = 0; i < 5; ++i) Tick();
  EXPECT_EQ(iq.Size(), 0u);
  ignorer->IgnoreTicksBefore(TimePoint::min());
  const TimePoint t = Tick();
  EXPECT_EQ(iq.TryTake(), t);
}

TEST_F(ManualTickerTest, NukeEndsTheStreamButKeepsTheRegistration) {
  auto sub = ticker_->Subscribe("s");
  TickQueue& q = sub->C();
  const TimePoint t = Tick();
  sub->Nuke();
  sub->Nuke();
  EXPECT_EQ(q.TryTake(), t);  // what was delivered is still read
  EXPECT_TRUE(q.Drained());
  EXPECT_FALSE(sub->NukedByDroppedRate());
  EXPECT_TRUE(ticker_->IsSubscribed("s"));
  Tick();
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(ManualTickerTest, SubscribeReplacesAnEarlierSubscriberOfTheName) {
  auto old = ticker_->Subscribe("s");
  TickQueue& oq = old->C();
  Tick();
  const TimePoint kept = Tick();  // one drop for "s"

  auto now = ticker_->Subscribe("s");
  EXPECT_EQ(oq.TryTake(), kept);
  EXPECT_TRUE(oq.Drained());  // the old stream has ended
  old->Unsubscribe();         // and leaves the new registration alone
  EXPECT_TRUE(ticker_->IsSubscribed("s"));
  EXPECT_EQ(ticker_->DroppedDetails()["s"], 1);  // carried over

  TickQueue& nq = now->C();
  const TimePoint t = Tick();
  EXPECT_EQ(nq.TryTake(), t);

  // An old subscriber whose stream had already ended is replaced too; its
  // later Unsubscribe must not take the new registration with it.
  now->Nuke();
  auto third = ticker_->Subscribe("s");
  now->Unsubscribe();
  EXPECT_TRUE(ticker_->IsSubscribed("s"));
  TickQueue& tq = third->C();
  const TimePoint t2 = Tick();
  EXPECT_EQ(tq.TryTake(), t2);

  ticker_->Stop();
  EXPECT_FALSE(ticker_->FinishCh().Fired());
  third->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Fired());
}

TEST_F(ManualTickerTest, DrySubscriberTakesNoTicksButHoldsFinish) {
  auto dry = ticker_->DrySubscribe("sys.GetMissedMultiticks");
  EXPECT_TRUE(dry->C().Drained());
  EXPECT_EQ(dry->Name(), "sys.GetMissedMultiticks");
  Tick();
  EXPECT_EQ(ticker_->Dropped(), 0);
  EXPECT_EQ(ticker_->String(), "running [sys.GetMissedMultiticks]");

  ticker_->Stop();
  EXPECT_EQ(ticker_->String(), "stopped [sys.GetMissedMultiticks]");
  EXPECT_FALSE(ticker_->FinishCh().Fired());
  dry->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Fired());
  EXPECT_EQ(ticker_->String(), "finished []");
}

TEST_F(ManualTickerTest, StopEndsStreamsAndLaterSubscriptions) {
  auto sub = ticker_->Subscribe("s");
  TickQueue& q = sub->C();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  Tick();  // a tick after Stop is not delivered
  EXPECT_TRUE(q.Drained());

  auto late = ticker_->Subscribe("late");
  EXPECT_TRUE(late->C().Drained());
  late->SetPeriod(2, 0);  // harmless after Stop
  sub->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().Fired());
  late->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Fired());
}

TEST_F(ManualTickerTest, StopWithEmptyRegistryFinishesAtOnce) {
  ticker_->Stop();
  EXPECT_TRUE(ticker_->FinishCh().Fired());
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
}

TEST(ManualTicker, SubscriberOutlivesItsTicker) {
  std::shared_ptr<Subscriber> sub;
  {
    auto ticker = NewManual();
    sub = ticker->Subscribe("s");
    sub->C();
  }
  EXPECT_TRUE(sub->C().Drained());
  sub->SetPeriod(3, 1);
  sub->Unsubscribe();
}

}  // namespace
}  // namespace qv::polytick

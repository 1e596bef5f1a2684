#include "collectors/collectors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "aggrsender/sender.h"
#include "core/kit/loop.h"
#include "core/kit/task.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace qv::collectors {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;
using telemetry::Specimen;
using Points = std::map<std::string, std::pair<double, char>>;

Points pointsOf(const Sample& s) {
  Points p;
  for (const auto& [k, v] : s.Points) {
    EXPECT_EQ(k, v.Name);
    p[k] = {v.Value, static_cast<char>(v.Type)};
  }
  return p;
}

// API counters the test sets by hand.
class FakeStats {
 public:
  void Set(apiclient::Stats s) {
    kit::MutexLock l(mu_);
    s_ = std::move(s);
  }
  apiclient::Stats Get() {
    kit::MutexLock l(mu_);
    return s_;
  }

 private:
  kit::Mutex mu_;
  apiclient::Stats s_ GUARDED_BY(mu_);
};

apiclient::Stats statsOf(uint64_t requests, uint64_t bytes,
                         std::map<std::string, uint64_t> segments) {
  apiclient::Stats s;
  s.requests = requests;
  s.bytes = bytes;
  s.bytes_by_segment = std::move(segments);
  return s;
}

polytick::TimePoint at(uint32_t sec, std::chrono::milliseconds into = 3ms) {
  return polytick::TimePoint(std::chrono::seconds(sec)) + into;
}

TEST(GetApiTraffic, TotalsIncreasesAndSegments) {
  auto ticker = polytick::NewManual();
  auto sub = ticker->Subscribe("GetApiTraffic");
  auto& ticks = sub->C();
  SampleQueue samples(400);
  FakeStats stats;
  auto status = taskstatus::StartWithTimeout("GetApiTraffic", 0ns);
  kit::Task task = kit::Task::Start("GetApiTraffic", [&] {
    GetApiTraffic(samples, 77, "qv-docdb-control", ticks, *status,
                  [&](apiclient::Stats& into) { into = stats.Get(); });
  });
  const std::string A = "agents.qv_docdb_control.api.";

  struct Step {
    const char* what;
    apiclient::Stats stats;
    Points want;
  };
  const std::vector<Step> steps = {
      {"nothing sent yet: totals only",
       statsOf(0, 0, {}),
       {{A + "total.req_count", {0, 'd'}}, {A + "total.bytes_sent", {0, 'd'}}}},
      {"first traffic: increases equal the totals; '_' makes two dots",
       statsOf(2, 300, {{"hosts", 250}, {"_", 50}}),
       {{A + "total.req_count", {2, 'd'}},
        {A + "total.bytes_sent", {300, 'd'}},
        {"agents.all.api.total.req_count", {2, 'c'}},
        {"agents.all.api.total.bytes_sent", {300, 'c'}},
        {A + "hosts.bytes_sent", {250, 'd'}},
        {A + ".bytes_sent", {50, 'd'}}}},
      {"a quiet second: no increases",
       statsOf(2, 300, {{"hosts", 250}, {"_", 50}}),
       {{A + "total.req_count", {2, 'd'}},
        {A + "total.bytes_sent", {300, 'd'}},
        {A + "hosts.bytes_sent", {250, 'd'}},
        {A + ".bytes_sent", {50, 'd'}}}},
      {"only requests grew (dry-run style): one increase, by the difference",
       statsOf(5, 300, {{"Check-In", 300}}),
       {{A + "total.req_count", {5, 'd'}},
        {A + "total.bytes_sent", {300, 'd'}},
        {"agents.all.api.total.req_count", {3, 'c'}},
        {A + "check_in.bytes_sent", {300, 'd'}}}},
      {"bytes grew again",
       statsOf(5, 1000, {}),
       {{A + "total.req_count", {5, 'd'}},
        {A + "total.bytes_sent", {1000, 'd'}},
        {"agents.all.api.total.bytes_sent", {700, 'c'}}}},
  };
  uint32_t sec = 1'700'000'000;
  for (const auto& step : steps) {
    stats.Set(step.stats);
    ticker->Tick(at(++sec));
    auto s = samples.Take();
    ASSERT_TRUE(s) << step.what;
    EXPECT_EQ(s->Host, 77u);
    EXPECT_EQ(s->Timestamp, sec) << step.what;
    EXPECT_EQ(pointsOf(*s), step.want) << step.what;
  }
  ticker->Stop();
  task.Join();
  EXPECT_EQ(taskstatus::GetStatus("GetApiTraffic"), "OK");
  sub->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Fired());
}

TEST(GetMissedMultiticks, ReportsDropsPerSubscriberOnlyWhenTheTotalChanged) {
  auto ticker = polytick::NewManual();
  auto dry = ticker->DrySubscribe("sys.GetMissedMultiticks");
  auto a = ticker->Subscribe("GetApiTraffic");
  auto b = ticker->Subscribe("SendLoop");
  auto e = ticker->Subscribe("_");        // scrubs to nothing: never reported
  auto idle = ticker->Subscribe("Idle");  // never started: never drops
  a->C();
  b->C();
  e->C();
  SampleQueue samples(400);
  MissedTicksOptions opts;
  opts.period = 20ms;
  kit::Task task = kit::Task::Start(
      "missed", [&] { GetMissedMultiticks(samples, 5, "qv-docdb-control", {ticker}, opts); });
  const std::string A = "agents.qv_docdb_control.";
  auto next = [&] {
    auto s = samples.Take();
    EXPECT_TRUE(s);
    EXPECT_EQ(s->Host, 5u);
    return s ? pointsOf(*s) : Points{};
  };
  // Waits for the first sample whose sum is `sum`.
  auto untilSum = [&](double sum) {
    for (;;) {
      Points p = next();
      if (p.empty() || p[A + "dropped_ticks"].first == sum) return p;
    }
  };

  EXPECT_EQ(next(), (Points{{A + "dropped_ticks", {0, 'c'}}}));

  ticker->Tick(at(1));
  ticker->Tick(at(2));  // nobody read: three drops
  EXPECT_EQ(untilSum(3), (Points{{A + "dropped_ticks", {3, 'c'}},
                                 {A + "getapitraffic.dropped_ticks", {1, 'g'}},
                                 {A + "sendloop.dropped_ticks", {1, 'g'}}}));
  EXPECT_EQ(next(), (Points{{A + "dropped_ticks", {3, 'c'}}})) << "unchanged: the sum only";

  (void)b->C().TryTake();
  (void)e->C().TryTake();
  ticker->Tick(at(3));  // only GetApiTraffic drops again
  EXPECT_EQ(untilSum(4), (Points{{A + "dropped_ticks", {4, 'c'}},
                                 {A + "getapitraffic.dropped_ticks", {2, 'g'}},
                                 {A + "sendloop.dropped_ticks", {1, 'g'}}}))
      << "every subscriber with drops is reported when the total changed";

  ticker->Stop();
  task.Join();  // ends at its next tick after the stop
  for (auto* s : {&dry, &a, &b, &e, &idle}) (*s)->Unsubscribe();
  EXPECT_TRUE(ticker->FinishCh().Fired());
}

TEST(GetMissedMultiticks, StoppedTickersStillCountTowardsTheSum) {
  auto t1 = polytick::NewManual();
  auto t2 = polytick::NewManual();
  auto s1 = t1->Subscribe("One");
  s1->C();
  t1->Tick(at(1));
  t1->Tick(at(2));  // one drop on the first ticker
  SampleQueue samples(400);
  kit::ManualClock clock(at(1'234'567'890, 989ms));
  MissedTicksOptions opts;
  opts.period = 10ms;
  opts.clock = &clock;
  kit::Task task = kit::Task::Start("missed", [&] {
    GetMissedMultiticks(samples, 1, "a", {t1, t2}, opts);
  });
  // The collector's own timer: one sample per period.
  auto nextSample = [&] {
    EXPECT_TRUE(clock.AwaitSleepers(1, 10ms));
    clock.Advance(10ms);
    return samples.Take();
  };
  auto first = nextSample();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Timestamp, 1'234'567'890u);
  EXPECT_EQ(pointsOf(*first), (Points{{"agents.a.dropped_ticks", {1, 'c'}},
                                      {"agents.a.one.dropped_ticks", {1, 'g'}}}));
  t1->Stop();
  // Samples go on while the second ticker runs; the first one's total stays in the sum.
  for (int i = 0; i < 3; ++i) {
    auto s = nextSample();
    ASSERT_TRUE(s);
    EXPECT_EQ(pointsOf(*s), (Points{{"agents.a.dropped_ticks", {1, 'c'}}}));
  }
  t2->Stop();
  task.Join();
}

TEST(GetMissedMultiticks, NeedsATicker) {
  SampleQueue samples(1);
  EXPECT_THROW(GetMissedMultiticks(samples, 1, "a", {}), std::invalid_argument);
}

TEST(CollectorTasks, RegisterSubscribeRunAndLeave) {
  auto ticker = polytick::NewManual();
  SampleQueue samples(400);
  FakeStats stats;
  stats.Set(statsOf(1, 10, {}));
  MissedTicksOptions opts;
  opts.period = 10ms;
  auto api = ApiTrafficTask(samples, 3, "qv-docdb-control", ticker,
                            [&](apiclient::Stats& into) { into = stats.Get(); });
  auto missed = MissedMultiticksTask(samples, 3, "qv-docdb-control", ticker, opts);
  // Registered and subscribed before the tasks even start.
  EXPECT_EQ(taskstatus::GetStatus("GetApiTraffic"), "Started");
  EXPECT_EQ(taskstatus::GetStatus("sys.GetMissedMultiticks"), "Started");
  EXPECT_TRUE(ticker->IsSubscribed("GetApiTraffic"));
  EXPECT_TRUE(ticker->IsSubscribed("sys.GetMissedMultiticks"));

  kit::Task t1 = kit::Task::Start("GetApiTraffic", api);
  kit::Task t2 = kit::Task::Start("sys.GetMissedMultiticks", missed);
  // The traffic collector reads the subscription's ticks.
  bool sawTraffic = false;
  while (!sawTraffic) {
    ticker->Tick(at(1'700'000'000));
    auto s = samples.TakeUntil(std::chrono::steady_clock::now() + 50ms);
    sawTraffic = s && s->Has("agents.qv_docdb_control.api.total.req_count");
  }
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(10s)) << "both tasks left the registry";
  t1.Join();
  t2.Join();
  EXPECT_FALSE(ticker->IsSubscribed("GetApiTraffic"));
  EXPECT_FALSE(ticker->IsSubscribed("sys.GetMissedMultiticks"));
  EXPECT_EQ(taskstatus::GetStatus("GetApiTraffic"), "ExitedOK");
  EXPECT_EQ(taskstatus::GetStatus("sys.GetMissedMultiticks"), "ExitedOK");
}

// Runs a loop on a thread of its own for the length of a test, with one more
// subscriber on it that counts the ticks it takes, so that a test knows when
// the loop has served a tick: the loop serves its sources in the order they
// were watched, and the ticker hands ticks out in name order.
class LoopRunner {
 public:
  LoopRunner(polytick::Ticker& ticker, std::string name)
      : sub_(ticker.Subscribe(name)), ticks_(sub_->C()) {
    watch_ = loop.Watch(ticks_, [this] {
      while (ticks_.TryTake()) served_.fetch_add(1);
      if (ticks_.Drained()) loop.Unwatch(watch_);
    });
  }
  ~LoopRunner() {
    loop.Quit();
    if (runner_.joinable()) runner_.join();
    sub_->Unsubscribe();
  }
  void Run() {
    runner_ = std::thread([this] { loop.Run(); });
  }
  // Waits until the loop has taken n ticks on its own subscription.
  bool Served(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (served_.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  kit::Loop loop;

 private:
  std::shared_ptr<polytick::Subscriber> sub_;
  polytick::TickQueue& ticks_;
  std::atomic<int> served_{0};
  kit::Loop::Id watch_ = 0;
  std::thread runner_;
};

// The aggregator is stuck and the sample queue full: the traffic collector
// on the loop waits for room and takes no ticks meanwhile, so the ticker
// drops and counts its ticks alone, while the loop's other tasks and a
// subscriber on a thread of its own take every tick. Once there is room the
// held sample goes in and the collector carries on with the newest tick,
// just as a collector blocked in Put on a task of its own does.
TEST(CollectorsOnALoop, ABlockedCollectorLosesAndCountsItsTicksWhileTheOthersRunOn) {
  auto ticker = polytick::NewManual();
  SampleQueue samples(1);
  FakeStats stats;
  LoopRunner loop(*ticker, "ZLoopTask");  // named to be served after the collector
  StartApiTraffic(loop.loop, samples, 77, "qv-docdb-control", ticker,
                  [&](apiclient::Stats& into) { into = stats.Get(); });
  auto other = ticker->Subscribe("OnItsOwnTask");
  auto& otherTicks = other->C();
  loop.Run();
  const uint32_t sec = 1'700'000'000;
  for (int i = 1; i <= 5; ++i) {
    ticker->Tick(at(sec + i));
    ASSERT_TRUE(loop.Served(i));
    EXPECT_EQ(otherTicks.TryTake(), at(sec + i));
  }
  // Second 1 is queued, second 2 held; second 3 waits unread and 4 and 5
  // each found the one before unread.
  EXPECT_EQ(ticker->DroppedDetails(),
            (std::map<std::string, int64_t>{
                {"GetApiTraffic", 2}, {"OnItsOwnTask", 0}, {"ZLoopTask", 0}, {"ticker", 2}}));
  for (uint32_t want : {sec + 1, sec + 2, sec + 5}) {
    auto s = samples.TakeUntil(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(s) << "no sample for second " << want;
    EXPECT_EQ(s->Timestamp, want);
  }
  EXPECT_EQ(taskstatus::GetStatus("GetApiTraffic"), "OK");

  ticker->Stop();
  other->Unsubscribe();
  ASSERT_TRUE(loop.Served(5));
  // The collector leaves at the end of its stream and records its exit.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (taskstatus::GetStatus("GetApiTraffic") != "ExitedOK" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ticker->IsSubscribed("GetApiTraffic"));
  EXPECT_EQ(taskstatus::GetStatus("GetApiTraffic"), "ExitedOK");
}

// On the loop the missed-tick collector keeps a timer of its own, starting
// at the instant it is given, and ends as soon as the ticker stops, without
// a last sample, leaving the registry and recording its exit.
TEST(CollectorsOnALoop, TheMissedTickCollectorRunsOnItsOwnTimerAndEndsWithTheTicker) {
  auto ticker = polytick::NewManual();
  kit::ManualClock clock(at(1'700'000'000, 0ms));
  kit::Loop loop(clock);
  SampleQueue samples(400);
  StartMissedMultiticks(loop, samples, 5, "qv-docdb-control", ticker, {}, clock.Steady() + 1ms);
  EXPECT_EQ(taskstatus::GetStatus("sys.GetMissedMultiticks"), "Started");
  EXPECT_TRUE(ticker->IsSubscribed("sys.GetMissedMultiticks"));
  std::thread runner([&] { loop.Run(); });
  for (uint32_t sec : {1'700'000'000u, 1'700'000'001u}) {
    ASSERT_TRUE(clock.AwaitSleepers(1));
    clock.Advance(sec == 1'700'000'000u ? 1ms : 1s);
    auto s = samples.TakeUntil(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, sec);
    EXPECT_EQ(pointsOf(*s), (Points{{"agents.qv_docdb_control.dropped_ticks", {0, 'c'}}}));
  }
  ticker->Stop();
  EXPECT_TRUE(ticker->FinishCh().WaitFor(10s)) << "the collector left the registry";
  loop.Quit();
  runner.join();
  EXPECT_EQ(taskstatus::GetStatus("sys.GetMissedMultiticks"), "ExitedOK");
  EXPECT_EQ(samples.Size(), 0u);
}

// A sink that takes nothing until it is opened.
class SlowSink : public aggregator::Client {
 public:
  std::string Addr() const override { return "slow"; }
  Status Close() override { return Status::Ok(); }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {}
  aggregator::WriteResult Write(std::span<const std::uint8_t> bytes) override {
    writing.Fire();
    open.Wait();
    writes.fetch_add(1);
    return {static_cast<int64_t>(bytes.size()), Status::Ok()};
  }

  kit::Signal writing;  // the first write has begun
  kit::Signal open;
  std::atomic<int> writes{0};
};

// A slow sink holds up the stream sender on its own task, the sample queue
// fills and the collectors on the loop wait for room. Only they lose ticks:
// the ticker and the loop go on, and a subscriber on a task of its own gets
// every tick. Once the sink takes bytes again every sample produced arrives
// and the shutdown handshake completes.
TEST(CollectorsOnALoop, ASlowSinkStallsOnlyTheProducers) {
  auto ticker = polytick::NewManual();
  SampleQueue samples(2);
  FakeStats stats;
  LoopRunner loop(*ticker, "ZLoopTask");
  StartApiTraffic(loop.loop, samples, 77, "qv-docdb-control", ticker,
                  [&](apiclient::Stats& into) { into = stats.Get(); });
  auto other = ticker->Subscribe("OnItsOwnTask");
  auto& otherTicks = other->C();
  SlowSink sink;
  log::LineWriter logger(log::FdDestination(2), 0);
  std::thread sender([&] {
    aggrsender::sendObservationsToAggregatorStream(samples, logger, sink, "qv-docdb-control");
  });
  loop.Run();
  const uint32_t sec = 1'700'000'000;
  for (int i = 1; i <= 7; ++i) {
    ticker->Tick(at(sec + i));
    ASSERT_TRUE(loop.Served(i));
    EXPECT_EQ(otherTicks.TryTake(), at(sec + i));
    // The sender has taken the first sample and hangs in its write.
    if (i == 1) {
      ASSERT_TRUE(sink.writing.WaitFor(10s));
    }
  }
  // 1 in the write, 2 and 3 queued, 4 held; 5 waits unread, 6 and 7 dropped.
  EXPECT_EQ(ticker->DroppedDetails()["GetApiTraffic"], 2);
  EXPECT_EQ(ticker->Dropped(), 2);

  sink.open.Fire();
  ticker->Stop();
  other->Unsubscribe();
  ASSERT_TRUE(loop.Served(7));
  // Shutdown: the collector queues its last sample and leaves; then the
  // queue is closed and drained.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ticker->IsSubscribed("GetApiTraffic") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ticker->IsSubscribed("GetApiTraffic"));
  samples.Close();
  sender.join();
  EXPECT_EQ(sink.writes.load(), 5);  // seconds 1, 2, 3, 4 and 7: one frame each
}

}  // namespace
}  // namespace qv::collectors

#include "collectors/collectors.h"

#include <gtest/gtest.h>

#include <map>

#include "core/kit/task.h"
#include "core/ts/ts.h"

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
  void Set(api::Stats s) {
    kit::MutexLock l(mu_);
    s_ = std::move(s);
  }
  api::Stats Get() {
    kit::MutexLock l(mu_);
    return s_;
  }

 private:
  kit::Mutex mu_;
  api::Stats s_ GUARDED_BY(mu_);
};

api::Stats statsOf(uint64_t requests, uint64_t bytes, std::map<std::string, uint64_t> segments) {
  api::Stats s;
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
                  [&](api::Stats& into) { into = stats.Get(); });
  });
  const std::string A = "agents.qv_docdb_control.api.";

  struct Step {
    const char* what;
    api::Stats stats;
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
                            [&](api::Stats& into) { into = stats.Get(); });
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

}  // namespace
}  // namespace qv::collectors

// The ticker's per-tick pass over a large registry, driven by hand so that
// only the pass itself is measured.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/polytick/polytick.h"

namespace qv::polytick {
namespace {

struct Registry {
  explicit Registry(int n) {
    for (int i = 0; i < n; ++i) {
      subs.push_back(ticker->Subscribe("subscriber-" + std::to_string(i)));
      queues.push_back(&subs.back()->C());
    }
  }
  std::shared_ptr<ManualTicker> ticker = NewManual();
  std::vector<std::shared_ptr<Subscriber>> subs;
  std::vector<TickQueue*> queues;
};

// Nobody reads: every delivery replaces a stale tick and counts a drop, the
// most work a pass can do per subscriber.
void BM_TickPassAllStale(benchmark::State& state) {
  Registry r(static_cast<int>(state.range(0)));
  TimePoint t{};
  r.ticker->Tick(t);
  for (auto _ : state) {
    t += std::chrono::seconds(1);
    r.ticker->Tick(t);
  }
  state.counters["subscribers"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TickPassAllStale)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Every subscriber has read its tick: plain deliveries.
void BM_TickPassAllRead(benchmark::State& state) {
  Registry r(static_cast<int>(state.range(0)));
  TimePoint t{};
  for (auto _ : state) {
    state.PauseTiming();
    for (TickQueue* q : r.queues) (void)q->TryTake();
    state.ResumeTiming();
    t += std::chrono::seconds(1);
    r.ticker->Tick(t);
  }
}
BENCHMARK(BM_TickPassAllRead)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Every subscriber under the dropped-rate rule, alternately reading and
// not, so that the moving average is updated on every pass.
void BM_TickPassDroppedRateRule(benchmark::State& state) {
  Registry r(static_cast<int>(state.range(0)));
  for (auto& s : r.subs) s->NukeOnDroppedRate(90);  // at most 90% dropped
  TimePoint t{};
  bool read = false;
  for (auto _ : state) {
    if (read) {
      state.PauseTiming();
      for (TickQueue* q : r.queues) (void)q->TryTake();
      state.ResumeTiming();
    }
    read = !read;
    t += std::chrono::seconds(1);
    r.ticker->Tick(t);
  }
}
BENCHMARK(BM_TickPassDroppedRateRule)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qv::polytick

BENCHMARK_MAIN();

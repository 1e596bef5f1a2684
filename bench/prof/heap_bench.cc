// The cost of allocation sampling: an allocation-heavy loop (a map of
// strings built and torn down) with heap sampling off and at the profiling
// rate. The target is under 10 % between the two. On a shared machine,
// run with --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true
// and compare the medians of the processor time.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "prof/heap.h"

namespace {

void churn(benchmark::State& state, int64_t rate) {
  int64_t old = qv::prof::SetHeapRate(rate);
  for (auto _ : state) {
    std::map<int, std::string> m;
    for (int i = 0; i < 256; ++i) m.emplace(i, std::string(32 + (i % 64), 'x'));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations() * 512);  // two allocations per entry
  qv::prof::SetHeapRate(old);
}

void BM_AllocSamplingOff(benchmark::State& state) { churn(state, 0); }
void BM_AllocSamplingOn(benchmark::State& state) { churn(state, qv::prof::kHeapRate); }

BENCHMARK(BM_AllocSamplingOff)->MinTime(1.0);
BENCHMARK(BM_AllocSamplingOn)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();

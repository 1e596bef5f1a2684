// The cost of one periodic processor-time profile, as the profiling task
// pays it every interval: start the timer, take a few samples (an idle
// agent spends a few milliseconds of processor time per interval, so a
// handful of ticks at 100 Hz), stop, encode and compress. Samples are
// raised by hand so that the figure holds the profiler's own work only,
// not a busy loop's. The whole cycle must stay well below the 2 % of an
// idle agent's time that profiling may add: about 150 µs per 10 s.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "prof/builder.h"
#include "prof/cpu.h"
#include "prof/stack.h"

namespace {

// Different stacks, so that samples land in different table slots and
// name different locations, as ticks in different tasks would.
__attribute__((noinline)) void tick(int depth) {
  if (depth > 0) {
    tick(depth - 1);
    benchmark::ClobberMemory();
    return;
  }
  raise(SIGPROF);
}

void BM_CpuCaptureCycle(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    if (!qv::prof::StartCpuProfile().ok()) {
      state.SkipWithError("cannot start");
      break;
    }
    for (int i = 0; i < samples; ++i) tick(i % 4);
    auto gz = qv::prof::StopCpuProfile();
    if (!gz.ok()) {
      state.SkipWithError("cannot stop");
      break;
    }
    bytes = gz->size();
  }
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CpuCaptureCycle)->Arg(0)->Arg(1)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

// The encoding alone (symbols, mappings, protocol buffer, gzip) for a
// profile of a few distinct stacks of this program.
__attribute__((noinline)) int stackOf(int depth, uintptr_t* out) {
  if (depth > 0) {
    int n = stackOf(depth - 1, out);
    benchmark::ClobberMemory();
    return n;
  }
  return qv::prof::CaptureStack(out, qv::prof::kMaxFrames);
}

void BM_EncodeGzip(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  std::vector<std::vector<uintptr_t>> stacks;
  for (int i = 0; i < samples; ++i) {
    std::vector<uintptr_t> s(qv::prof::kMaxFrames);
    s.resize(static_cast<size_t>(stackOf(i % 4, s.data())));
    stacks.push_back(std::move(s));
  }
  for (auto _ : state) {
    qv::prof::ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}},
                               {"cpu", "nanoseconds"}, qv::prof::kCpuPeriodNanos);
    int64_t values[2] = {1, qv::prof::kCpuPeriodNanos};
    for (const auto& s : stacks) b.AddSample(s, values);
    auto gz = b.Gzip();
    benchmark::DoNotOptimize(gz);
  }
}
BENCHMARK(BM_EncodeGzip)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();

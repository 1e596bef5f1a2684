// Observations per second through the two wire encodings, against memcpy
// of the very same output bytes as the ceiling. Compare items_per_second:
// the binary encoding should reach at least 0.3 of its memcpy ceiling.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/aggregator/encoding.h"
#include "core/telemetry/telemetry.h"

namespace {

using qv::telemetry::Observation;

// One second of the agent's own metrics, as the sender sees them.
std::vector<Observation> typicalSample(int extra) {
  std::vector<Observation> obs = {
      {12345678901, "agents.qv_docdb_control.api.total.req_count", 1234, 'd', 1700000000, 0},
      {12345678901, "agents.qv_docdb_control.api.total.bytes_sent", 5678901, 'd', 1700000000, 0},
      {12345678901, "agents.all.api.total.bytes_sent", 1523, 'c', 1700000000, 0},
      {12345678901, "agents.all.api.total.req_count", 1, 'c', 1700000000, 0},
      {12345678901, "agents.qv_docdb_control.api.hosts.bytes_sent", 5678901, 'd', 1700000000, 0},
      {12345678901, "agents.qv_docdb_control.dropped_ticks", 0, 'c', 1700000000, 0},
      {12345678901, "agents.qv_docdb_control.metrics_sent.count", 6, 'c', 1700000000, 0},
  };
  // Each extra metric has its own name and a value in steps of 0.125, so fractions get encoded
  // beside the whole numbers above: i = 3 gives 0.375. With extra = 100 the sample holds 107
  // observations.
  for (int i = 0; i < extra; ++i) {
    obs.push_back({12345678901,
                   "agents.qv_docdb_control.sub" + std::to_string(i) + ".dropped_ticks", 0.125 * i,
                   'g', 1700000000, 0});
  }
  return obs;
}

// All frames of one sample, back to back, as the sender would write them.
std::string binaryBytes(const std::vector<Observation>& obs, std::size_t limit) {
  // One buffer serves all frames, so its bytes are copied out after each call, before the next
  // call reuses it. The encoder returns how many observations it took from the front of rest; the
  // loop ends only because each call takes at least one.
  qv::aggregator::FrameBuffer buf(limit);
  std::string out;
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    std::size_t n = qv::aggregator::encodeObservationsBinbuf(rest, buf);
    out.append(buf.bytes().begin(), buf.bytes().end());
    rest = rest.subspan(n);
  }
  return out;
}

std::string lineBytes(const std::vector<Observation>& obs) {
  // buf is the encoder's working space; the result is gathered in out from the pieces handed to
  // the callback.
  std::string buf, out;
  (void)qv::aggregator::encodeObservationLines(obs, buf, [&](std::string_view d) { out += d; });
  return out;
}

void BM_Binbuf(benchmark::State& state) {
  const auto obs = typicalSample(static_cast<int>(state.range(0)));
  // Set up outside the timed loop, so the figure covers encoding into an existing buffer, not
  // creating one.
  qv::aggregator::FrameBuffer buf(qv::aggregator::kPacketFrameLimit);
  for (auto _ : state) {
    std::span<const Observation> rest(obs);
    while (!rest.empty()) {
      std::size_t n = qv::aggregator::encodeObservationsBinbuf(rest, buf);
      // Done for every frame, not once per pass: the next frame reuses the buffer, and without the
      // barrier the compiler could drop writes that nobody reads.
      benchmark::DoNotOptimize(buf.bytes().data());
      benchmark::ClobberMemory();
      rest = rest.subspan(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
  // The encoder reports observations, not bytes, so the sample is encoded once more after timing
  // to learn its size. The limit must equal that of buf above, or the frames counted would differ
  // from those timed.
  state.SetBytesProcessed(
      state.iterations() *
      static_cast<int64_t>(binaryBytes(obs, qv::aggregator::kPacketFrameLimit).size()));
}

// Copies all frames in a single memcpy, with no per-frame work. Items are still counted as
// observations, 7 or 107 per pass, so the rate divides directly into that of BM_Binbuf.
void BM_BinbufMemcpyCeiling(benchmark::State& state) {
  const auto obs = typicalSample(static_cast<int>(state.range(0)));
  const std::string bytes = binaryBytes(obs, qv::aggregator::kPacketFrameLimit);
  std::vector<char> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_Lines(benchmark::State& state) {
  const auto obs = typicalSample(static_cast<int>(state.range(0)));
  std::string buf;
  // Reserved up front so that growing the string is not part of the timing.
  buf.reserve(qv::aggregator::kLineBufferCapacity);
  std::size_t sent = 0;
  for (auto _ : state) {
    (void)qv::aggregator::encodeObservationLines(obs, buf, [&](std::string_view d) {
      // The running total is used after the loop, which gives the callback a visible effect.
      sent += d.size();
      benchmark::DoNotOptimize(d.data());
    });
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sent);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(lineBytes(obs).size()));
}

void BM_LinesMemcpyCeiling(benchmark::State& state) {
  const auto obs = typicalSample(static_cast<int>(state.range(0)));
  // The lines are prepared before timing; only the copy is measured.
  const std::string bytes = lineBytes(obs);
  std::vector<char> dst(bytes.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(obs.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// 0: the agent's usual sample (7 metrics); 100: a sample that needs many frames.
BENCHMARK(BM_Binbuf)->Arg(0)->Arg(100);
// Each ceiling needs the same arguments as its encoder, since only runs over the same sample can
// be compared.
BENCHMARK(BM_BinbufMemcpyCeiling)->Arg(0)->Arg(100);
BENCHMARK(BM_Lines)->Arg(0)->Arg(100);
BENCHMARK(BM_LinesMemcpyCeiling)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

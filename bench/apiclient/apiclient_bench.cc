// Cost of preparing request bodies: a check-in record written as JSON and
// gzip-compressed, and the JSON escaping of hostile text.
#include <benchmark/benchmark.h>

#include <string>

#include "apiclient/json_writer.h"
#include "apiclient/records.h"
#include "core/codec/bytes.h"
#include "core/fmt/json_string.h"

namespace qv::apiclient {
namespace {

// The record is built once, before timing starts. Tasks 0, 3, 6 and 9 (i % 3 == 0) are "Warn" and
// carry a text with <, > and &; the other six are "OK" with an empty text.
AgentStatus checkInWithTenTasks() {
  AgentStatus s;
  s.Pid = 31337;
  s.Version = "1.8.284";
  s.Started = 1700000000;
  s.Sha = "0123456789abcdef0123456789abcdef01234567";
  s.Ts = 1700000060;
  s.Tasks.emplace();
  const char* names[] = {"SendLoop",
                         "GetApiTraffic",
                         "SendEvents",
                         "sys.GetMissedMultiticks",
                         "aggregator.SendToAggregator",
                         "prof.Profile",
                         "task-7",
                         "task-8",
                         "task-9",
                         "task-10"};
  // The bound must match the number of entries in names.
  for (int i = 0; i < 10; ++i) {
    s.Tasks->push_back({names[i], i % 3 == 0 ? "Warn" : "OK",
                        i % 3 == 0 ? "queue <samples> full & slow" : "",
                        1700000000u + static_cast<uint32_t>(i)});
  }
  return s;
}

void BM_CheckInEncode(benchmark::State& state) {
  const AgentStatus s = checkInWithTenTasks();
  for (auto _ : state) {
    Result<std::string> j = ToJSON(s);
    benchmark::DoNotOptimize(j);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckInEncode);

void BM_CheckInEncodeAndGzip(benchmark::State& state) {
  const AgentStatus s = checkInWithTenTasks();
  size_t json = 0, gz = 0;
  for (auto _ : state) {
    Result<std::string> j = ToJSON(s);
    Result<std::string> z = codec::Gzip(*j);
    // Every pass encodes the same record, so the sizes left by the last pass hold for all and can
    // be reported after the loop.
    json = j->size();
    gz = z->size();
    benchmark::DoNotOptimize(z);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(json);
  state.counters["gzip_bytes"] = static_cast<double>(gz);
}
BENCHMARK(BM_CheckInEncodeAndGzip);

// Appends whole units, so no multi-byte sequence is cut and the result may exceed size: the
// 11-byte heavy unit gives 66 bytes for 64, the 24-byte plain one gives 72. An empty unit would
// loop forever for a non-zero size.
std::string textOf(std::string_view unit, size_t size) {
  std::string s;
  while (s.size() < size) s += unit;
  return s;
}

void escape(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    // AppendJsonString adds to the end, so without this the output would grow with every pass.
    // Reusing one string also keeps repeated allocation out of the figure.
    out.clear();
    fmt::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input bytes, not the longer escaped output, and uses the real text size rather than the
  // benchmark argument.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

// Every character needs an escape: HTML-sensitive, quotes, control bytes,
// line separators and invalid UTF-8.
void BM_EscapeHeavyString(benchmark::State& state) {
  escape(state, textOf("<>&\"\\\n\x01\xe2\x80\xa8\xff", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_EscapeHeavyString)->Arg(64)->Arg(4096);

void BM_EscapePlainString(benchmark::State& state) {
  escape(state, textOf("plain ascii text, caf\xc3\xa9 ", static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_EscapePlainString)->Arg(64)->Arg(4096);

}  // namespace
}  // namespace qv::apiclient

BENCHMARK_MAIN();

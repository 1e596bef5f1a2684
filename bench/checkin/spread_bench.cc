// Fleet simulation of the check-in spread: one million agents (token, host
// ID pairs) run the check-in schedule for 60 minutes; the program prints how
// many check-ins per second the API would see, and the peak-to-mean ratio
// (the goal is at most 1.1). Then the Google Benchmark cases time the
// per-check-in scheduling work.
//
//   checkin_spread_bench [--pairs=N] [--minutes=M] [benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "checkin/schedule.h"

namespace {

using qv::checkin::NextCheckin;
using qv::checkin::SpreadKey;
using qv::ts::Ts;

std::string hexToken(std::mt19937_64& rng) {
  static const char kDigits[] = "0123456789abcdef";
  std::string t(32, '0');
  for (char& c : t) c = kDigits[rng() % 16];
  return t;
}

struct Fleet {
  std::vector<std::string> tokens;
  std::vector<uint64_t> hosts;
  std::vector<size_t> tokenOf;
};

// Customers hold one token each and run many hosts: 1000 tokens shared by
// all pairs, random 64-bit host IDs.
Fleet makeFleet(size_t pairs) {
  std::mt19937_64 rng(20261214);
  Fleet f;
  for (int i = 0; i < 1000; ++i) f.tokens.push_back(hexToken(rng));
  f.hosts.resize(pairs);
  f.tokenOf.resize(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    f.hosts[i] = rng();
    f.tokenOf[i] = rng() % f.tokens.size();
  }
  return f;
}

struct Spread {
  std::vector<uint64_t> perSecond;
  void print(const char* what) const {
    uint64_t total = 0, peak = 0, low = UINT64_MAX;
    size_t peakAt = 0;
    for (size_t i = 0; i < perSecond.size(); ++i) {
      uint64_t c = perSecond[i];
      total += c;
      if (c > peak) {
        peak = c;
        peakAt = i;
      }
      low = std::min(low, c);
    }
    double mean = static_cast<double>(total) / perSecond.size();
    double var = 0;
    for (uint64_t c : perSecond) var += (c - mean) * (c - mean);
    std::printf(
        "%s: %llu check-ins, mean %.1f/s, peak %llu/s (second :%02zu of a minute), "
        "lowest %llu/s, stddev %.1f, peak-to-mean %.4f\n",
        what, static_cast<unsigned long long>(total), mean, static_cast<unsigned long long>(peak),
        peakAt % 60, static_cast<unsigned long long>(low), std::sqrt(var / perSecond.size()),
        peak / mean);
  }
};

void simulate(size_t pairs, uint32_t minutes) {
  const Ts t0 = 1800000000 - 1800000000 % 60;  // a whole minute
  const uint32_t window = minutes * 60;
  Fleet fleet = makeFleet(pairs);
  std::mt19937 rng(7);
  Spread all{std::vector<uint64_t>(window)}, firsts{std::vector<uint64_t>(window)};
  for (size_t i = 0; i < pairs; ++i) {
    uint32_t key = SpreadKey(fleet.tokens[fleet.tokenOf[i]], fleet.hosts[i]);
    // Agents started at any second of the minute before the window: the
    // first tick of the loop checks in at once, then the spread takes over.
    Ts t = t0 - 60 + rng() % 60;
    Ts lastMinute = 0;
    while (t < t0 + window) {
      if (t >= t0) {
        ++all.perSecond[t - t0];
        if (t / 60 != lastMinute) ++firsts.perSecond[t - t0];
      }
      lastMinute = t / 60;
      Ts next = NextCheckin(t, key);  // the check-in finished within its second
      // Ticks come once a second: the next one at or after `next`.
      t = std::max<Ts>(next, t + 1);
    }
  }
  std::printf("check-in spread: %zu agents (token, host ID pairs), %u minutes\n", pairs, minutes);
  all.print("every check-in the loop makes");
  firsts.print("first check-in of each agent in each minute");
  std::fflush(stdout);
}

void BM_SpreadKey(benchmark::State& state) {
  uint64_t host = 1;
  for (auto _ : state)
    benchmark::DoNotOptimize(SpreadKey("0123456789abcdef0123456789abcdef", host++));
}
BENCHMARK(BM_SpreadKey);

void BM_NextCheckin(benchmark::State& state) {
  Ts now = 1800000017;
  for (auto _ : state) benchmark::DoNotOptimize(NextCheckin(now++, 0x9e3779b9u));
}
BENCHMARK(BM_NextCheckin);

}  // namespace

int main(int argc, char** argv) {
  size_t pairs = 1000000;
  uint32_t minutes = 60;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
      pairs = std::strtoull(argv[i] + 8, nullptr, 10);
    } else if (std::strncmp(argv[i], "--minutes=", 10) == 0) {
      minutes = static_cast<uint32_t>(std::strtoul(argv[i] + 10, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  simulate(pairs, minutes);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// CPU time per request over a kept-alive HTTPS connection to a local
// server, next to the curl command-line tool sending the same 100 requests
// in one invocation (one connection). Compare the cpu_us_per_req counters.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "testing/http_test_server.h"
#include "xnet/http.h"

extern char** environ;

namespace {

using qv::testing::HttpTestServer;
using qv::testing::ReceivedRequest;

constexpr int kRequests = 100;
const std::string kBody(512, 'x');

HttpTestServer& server() {
  static auto* s = new HttpTestServer(
      [](const ReceivedRequest&) {
        return HttpTestServer::Response(200, "OK", kBody, {{"Content-Type", "application/json"}});
      },
      true);
  return *s;
}

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double childrenCpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// 100 requests per iteration over one kept-alive connection (the first
// iteration also pays the handshake).
void BM_KeptAliveHttps(benchmark::State& state) {
  if (!qv::xnet::NetSetup("", false, true).ok()) {
    state.SkipWithError("set-up failed");
    return;
  }
  std::string url = server().url() + "/api/v2/hosts/1/agents/x/checkin";
  double cpu = 0;
  for (auto _ : state) {
    double start = threadCpuSeconds();
    for (int i = 0; i < kRequests; ++i) {
      auto r = qv::xnet::Send({"POST", url, {{"Content-Type", "application/json"}}, "{\"pid\":1}"});
      if (!r.ok() || r->body.size() != kBody.size()) {
        state.SkipWithError("request failed");
        return;
      }
    }
    cpu += threadCpuSeconds() - start;
  }
  state.counters["cpu_us_per_req"] =
      cpu * 1e6 / (static_cast<double>(state.iterations()) * kRequests);
}
BENCHMARK(BM_KeptAliveHttps)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same 100 requests by one curl invocation; its CPU time is read from
// the children's resource usage.
void BM_CurlReference(benchmark::State& state) {
  std::string url = server().url() + "/api/v2/hosts/1/agents/x/checkin";
  std::vector<std::string> args = {"/usr/bin/curl", "-sk", "--compressed"};
  for (int i = 0; i < kRequests; ++i) {
    args.insert(args.end(), {"-o", "/dev/null", "-X", "POST", "-H",
                             "Content-Type: application/json", "--data", "{\"pid\":1}", url});
    if (i + 1 < kRequests) args.push_back("--next");
    if (i + 1 < kRequests) args.push_back("-sk");
    if (i + 1 < kRequests) args.push_back("--compressed");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  double cpu = 0;
  for (auto _ : state) {
    double start = childrenCpuSeconds();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("cannot run curl");
      return;
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    cpu += childrenCpuSeconds() - start;
  }
  state.counters["cpu_us_per_req"] =
      cpu * 1e6 / (static_cast<double>(state.iterations()) * kRequests);
}
BENCHMARK(BM_CurlReference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

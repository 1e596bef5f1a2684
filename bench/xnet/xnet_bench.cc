// CPU time per request over a kept-alive HTTPS connection to a local
// server, next to the curl command-line tool sending the same 100 requests
// in one invocation (one connection). Compare the cpu_us_per_req counters.
//
// Also the start-up cost of trusting the operating system's roots: a fresh
// transport's first HTTPS request, which loads the default bundle file,
// next to the same request trusting only the one test CA.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/http_test_server.h"
#include "xnet/http.h"
#include "xnet/net.h"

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

// A bundle file of the system's roots plus the test CA and an empty
// certificate directory, made default through SSL_CERT_FILE / SSL_CERT_DIR:
// the layout of a system that ships only a bundle.
void useBundleOnlyLayout() {
  static const bool done = [] {
    auto dir =
        std::filesystem::temp_directory_path() / ("qv-xnet-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "empty");
    std::string system_roots;
    if (std::ifstream in("/etc/ssl/certs/ca-certificates.crt"); in) {
      system_roots.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      system_roots = std::string(qv::xnet::EmbeddedRootsPem());
    }
    std::ofstream(dir / "bundle.pem") << system_roots << HttpTestServer::CertificatePem();
    setenv("SSL_CERT_FILE", (dir / "bundle.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", (dir / "empty").c_str(), 1);
    return true;
  }();
  (void)done;
}

// One fresh transport and its first HTTPS request per iteration.
void firstHttpsRequest(benchmark::State& state, bool os_roots) {
  useBundleOnlyLayout();
  std::string url = server().url() + "/api/v2/hosts/1/agents/x/config";
  qv::xnet::NetOptions o;
  o.roots_pem = HttpTestServer::CertificatePem();
  for (auto _ : state) {
    if (!qv::xnet::NetSetupWith("", !os_roots, false, o).ok()) {
      state.SkipWithError("set-up failed");
      return;
    }
    auto r = qv::xnet::Send({"GET", url});
    if (!r.ok()) {
      state.SkipWithError(r.status().message().c_str());
      return;
    }
  }
}
void BM_FirstHttpsRequestOsBundle(benchmark::State& state) { firstHttpsRequest(state, true); }
void BM_FirstHttpsRequestOneRoot(benchmark::State& state) { firstHttpsRequest(state, false); }
BENCHMARK(BM_FirstHttpsRequestOsBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstHttpsRequestOneRoot)->Unit(benchmark::kMillisecond);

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

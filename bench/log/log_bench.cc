// Lines per second through the levelled logger into the rotating log file
// at INFO, against raw write(2) of the same bytes to a file as the ceiling.
// The interesting figure is the ratio of the two rates.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "log/log.h"

namespace {

namespace fs = std::filesystem;

fs::path benchDir() {
  fs::path d = fs::temp_directory_path() / ("log-bench-" + std::to_string(getpid()));
  fs::create_directories(d);
  return d;
}

void BM_LoggerToFile(benchmark::State& state) {
  fs::path path = benchDir() / "agent.log";
  if (!qv::log::UseLogfile(path.string(), {.MaxSize = 0}).ok()) {
    state.SkipWithError("cannot open the log file");
    return;
  }
  qv::log::SetLevel(qv::log::kInfo);
  int64_t i = 0;
  for (auto _ : state)
    qv::log::Printf("checkin OK for host %d in %v", ++i, std::chrono::milliseconds(250));
  state.SetItemsProcessed(state.iterations());
  qv::log::Writer().SetDestination(qv::log::FdDestination(STDERR_FILENO),
                                   qv::log::LineWriter::kDate | qv::log::LineWriter::kTime);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_LoggerToFile);

void BM_RawWrite(benchmark::State& state) {
  fs::path path = benchDir() / "raw.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  // The same bytes as one logger line.
  const std::string line = "2026/12/14 05:12:46 [INFO] pid[" + std::to_string(getpid()) +
                           "] checkin OK for host 123456 in 250ms\n";
  for (auto _ : state) {
    ssize_t n = write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_RawWrite);

// The rotating file looks its path up before every write (to notice a file
// moved away by a rotation tool and to read the size): the ceiling for the
// logger once that lookup is counted.
void BM_RawWriteWithPathLookup(benchmark::State& state) {
  fs::path path = benchDir() / "raw-stat.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  const std::string line = "2026/12/14 05:12:46 [INFO] pid[" + std::to_string(getpid()) +
                           "] checkin OK for host 123456 in 250ms\n";
  for (auto _ : state) {
    struct stat st;
    benchmark::DoNotOptimize(stat(path.c_str(), &st));
    ssize_t n = write(fd, line.data(), line.size());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_RawWriteWithPathLookup);

// The logger's own cost: the same lines to a plain descriptor on a file.
void BM_LoggerToDescriptor(benchmark::State& state) {
  fs::path path = benchDir() / "fd.log";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  qv::log::Writer().SetDestination(qv::log::FdDestination(fd),
                                   qv::log::LineWriter::kDate | qv::log::LineWriter::kTime);
  qv::log::SetLevel(qv::log::kInfo);
  int64_t i = 0;
  for (auto _ : state)
    qv::log::Printf("checkin OK for host %d in %v", ++i, std::chrono::milliseconds(250));
  state.SetItemsProcessed(state.iterations());
  qv::log::Writer().SetDestination(qv::log::FdDestination(STDERR_FILENO),
                                   qv::log::LineWriter::kDate | qv::log::LineWriter::kTime);
  close(fd);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_LoggerToDescriptor);

}  // namespace

BENCHMARK_MAIN();

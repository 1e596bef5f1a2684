#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the probe in one of its modes, waits for "ready" and returns the
// running child with a pipe to its merged output.
struct Probe {
  pid_t pid = -1;
  int out = -1;

  explicit Probe(const std::string& mode) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      execl(SIGNALS_PROBE, SIGNALS_PROBE, mode.c_str(), nullptr);
      _exit(127);
    }
    close(fds[1]);
    out = fds[0];
  }
  ~Probe() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    close(out);
  }

  std::string ReadUntil(const std::string& needle) {
    std::string got;
    char c;
    while (got.find(needle) == std::string::npos && read(out, &c, 1) == 1) got += c;
    return got;
  }
  std::string ReadAll() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) got.append(buf, n);
    return got;
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
  // Sends the probe its first signal. ThreadSanitizer's runtime now and then
  // loses a signal that arrives while it is between two of its own steps
  // (the probe then polls on, the signal gone); in such builds the signal
  // goes again until the probe has reacted: started its shutdown threads,
  // or ended.
  void Signal(int sig) {
    kill(pid, sig);
#if defined(__SANITIZE_THREAD__)
    for (int i = 1; i <= 500 && !Reacted(); ++i) {
      usleep(10000);
      if (i % 100 == 0 && !Reacted()) {
        std::fprintf(stderr, "signal %d not seen by the probe after %d ms: sent again\n", sig,
                     i * 10);
        kill(pid, sig);
      }
    }
#endif
  }
  bool Reacted() const {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z')
      return true;
    std::error_code ec;
    size_t tasks = 0;
    for (auto it = std::filesystem::directory_iterator(proc + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++tasks;
    }
    return tasks > 1;
  }
  // Where each of the probe's threads waits, for a failure message.
  std::string Threads() const {
    std::string out;
    std::error_code ec;
    for (const auto& t :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      auto field = [&](const char* name) {
        std::ifstream in(t.path() / name);
        std::string line;
        std::getline(in, line);
        return line;
      };
      out += field("comm") + ": wchan " + field("wchan") + ", syscall " + field("syscall") + "\n";
    }
    return out;
  }
  // The status, or -1 when the probe is still running after `bound`.
  int WaitAtMost(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) return -1;
      usleep(10000);
    }
    pid = -1;
    return status;
  }
};

TEST(Shutdown, EachHandledSignalSendsTheEventCleansUpAndExitsZero) {
  const std::pair<int, const char*> cases[] = {
      {SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGHUP, "hangup"}};
  for (auto [sig, text] : cases) {
    Probe p("quick");
    p.ReadUntil("ready\n");
    p.Signal(sig);
    std::string out = p.ReadAll();
    int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << text;
    EXPECT_NE(out.find(std::string("event: qv-docdb-control 1.8.284 stopped: signal received (") +
                       text + ")\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(std::string("qv-docdb-control version 1.8.284 exiting on ") + text +
                       " [event:sent] [extra:clean]\n"),
              std::string::npos)
        << out;
  }
}

TEST(Shutdown, MarkersTellWhatWentWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {"hang-event", "[event:timeout] [extra:clean]\n"},
      {"hang-cleanup", "[event:sent] [extra:timeout:sendToAggrExited]\n"},
      {"panic-cleanup", "[event:sent] [extra:panic]\n"},
      {"dirty", "[event:sent] [extra:dirty]\n"},
  };
  for (auto [mode, tail] : cases) {
    Probe p(mode);
    p.ReadUntil("ready\n");
    auto start = Clock::now();
    p.Signal(SIGTERM);
    std::string out = p.ReadAll();
    int status = p.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << mode;
    EXPECT_EQ(WEXITSTATUS(status), 0) << mode;
    EXPECT_NE(out.find(std::string("exiting on terminated ") + tail), std::string::npos)
        << mode << ":\n"
        << out;
    if (std::string(mode) == "panic-cleanup") {
      EXPECT_NE(out.find("EXIT CLEANUP PANIC: cleanup exploded\n"), std::string::npos) << out;
    }
    if (std::string(mode).rfind("hang", 0) == 0) {
      // The probe's limit is 1.5 s: the wait ends there, not at the hang.
      EXPECT_GE(Clock::now() - start, 1400ms) << mode;
      EXPECT_LT(Clock::now() - start, 30s) << mode;
    }
  }
}

TEST(Shutdown, ABlockedLogDoesNotHoldUpTheExit) {
  // The event task and the final line both block on the full standard error;
  // the process still exits with 0 shortly after the probe's 1.5 s limit.
  Probe p("hang-log");
  p.ReadUntil("ready\n");
  auto start = Clock::now();
  p.Signal(SIGTERM);
  int status = p.WaitAtMost(10s);
  ASSERT_NE(status, -1) << "still running 10 s after the signal:\n" << p.Threads();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GE(Clock::now() - start, 1400ms);
}

TEST(Shutdown, ASecondSignalDuringShutdownChangesNothing) {
  Probe p("slow-cleanup");
  p.ReadUntil("ready\n");
  p.Signal(SIGINT);
  p.ReadUntil("event:");
  kill(p.pid, SIGINT);
  kill(p.pid, SIGTERM);
  std::string out = p.ReadAll();
  int status = p.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(out.find("exiting on interrupt [event:sent] [extra:clean]\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("exiting on", out.find("exiting on") + 1), std::string::npos) << out;
}

TEST(Shutdown, InstallingTwiceIsAProgrammingError) {
  Probe p("twice");
  std::string out = p.ReadAll();
  int status = p.Wait();
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(out.find("HandleStandardSignals called twice"), std::string::npos) << out;
}

TEST(Shutdown, UnhandledSignalsKeepTheirDefaultAction) {
  Probe p("quick");
  p.ReadUntil("ready\n");
  p.Signal(SIGUSR1);
  int status = p.Wait();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGUSR1);
}

}  // namespace

// A small program for the process tests: each command runs one of the
// logging or fatal-exit paths in a real process of its own.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/kit/clock.h"
#include "core/kit/task.h"
#include "fatal/fatal.h"
#include "log/log.h"
#include "log/setup.h"

// External linkage, so that stack traces can name these frames.
[[noreturn]] __attribute__((noinline)) void failDeepInside() {
  throw std::runtime_error("boom in body");
}

__attribute__((noinline)) int agentBody(const std::string& kind) {
  if (kind == "throw") failDeepInside();
  if (kind == "panic") qv::log::Panicln("bad thing", 7);
  if (kind == "fatal") qv::fatal::Fatalln(3, "api-token flag required.");
  return 0;
}

namespace {

// Fills the pipe on standard error so that the next write blocks.
void fillStderr() {
  int flags = fcntl(STDERR_FILENO, F_GETFL);
  fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  std::string chunk(4096, 'f');
  while (write(STDERR_FILENO, chunk.data(), chunk.size()) > 0) {
  }
  fcntl(STDERR_FILENO, F_SETFL, flags);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  std::string cmd = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  if (cmd == "fatalln") {  // code level error-text
    log::SetLevel(std::atoi(argv[3]));
    fatal::Fatalln(std::atoi(argv[2]), "bad proxy:", kit::Error(arg(4)));
  }
  if (cmd == "fatalln-blocked") {  // code
    // The watchdog waits on a hand-moved clock: a helper task moves it once
    // the watchdog sleeps, reports on standard output that the watchdog is
    // due at exactly 5 s, and then lets the 5 s run out.
    static kit::ManualClock clock;
    log::SetExitWatchdogClock(clock);
    kit::Task::Start("move-time", [] {
      using namespace std::chrono_literals;
      if (!clock.AwaitSleepers(1, 5s)) return;
      clock.Advance(5s - 1ms);
      // Still asleep 1 ms before its deadline (a fired one no longer counts).
      if (!clock.AwaitSleepers(1, 1ms, 0s)) return;
      (void)!write(STDOUT_FILENO, "due at 5s\n", 10);
      clock.Advance(1ms);
    }).Detach();
    fillStderr();
    fatal::Fatalln(std::atoi(argv[2]), "never read");
  }
  if (cmd == "log-fatal") {  // level
    log::SetLevel(std::atoi(argv[2]));
    log::Fatalf("fatal %s", "line");
  }
  if (cmd == "catch") {  // throw|panic|fatal|ok [level]
    if (argc > 3) log::SetLevel(std::atoi(argv[3]));
    return fatal::CatchFailure([&] { return agentBody(arg(2)); });
  }
  if (cmd == "open") {  // type dir name max-mb backups level [syslog-socket]
    log::LogSetup s;
    s.type = arg(2);
    s.dir = arg(3);
    s.name = arg(4);
    s.max_size_mb = std::atoll(argv[5]);
    s.max_backups = std::atoll(argv[6]);
    s.level = std::atoll(argv[7]);
    if (argc > 8) s.syslog.paths = {arg(8)};
    log::OpenByType(s);
    log::Printf("opened %s", s.type);
    log::Debugf("debug line");
    (void)!write(STDERR_FILENO, "stray stderr\n", 13);
    (void)!write(STDOUT_FILENO, "stray stdout\n", 13);
    return 0;
  }
  if (cmd == "crash") {  // segv|abort|fpe
    fatal::InstallCrashHandler();
    if (arg(2) == "segv") {
      // A wild (not null) address, so that a sanitizer build faults too.
      volatile uintptr_t addr = 16;
      *reinterpret_cast<volatile int*>(addr) = 1;
    }
    if (arg(2) == "abort") std::abort();
    if (arg(2) == "fpe") std::raise(SIGFPE);
    return 0;
  }
  return 2;
}

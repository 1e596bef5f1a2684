#include "signals/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/fmt/fmt.h"
#include "core/kit/deadline.h"
#include "core/kit/mutex.h"
#include "core/kit/queue.h"
#include "core/kit/select.h"
#include "core/kit/signal.h"
#include "core/kit/sys.h"
#include "core/kit/task.h"
#include "log/log.h"

namespace qv::signals {

void Stage::Set(std::string text) {
  kit::MutexLock l(mu_);
  describe_ = [text = std::move(text)] { return text; };
}

void Stage::Set(std::function<std::string()> describe) {
  kit::MutexLock l(mu_);
  describe_ = std::move(describe);
}

std::string Stage::Text() const {
  std::function<std::string()> describe;
  {
    kit::MutexLock l(mu_);
    describe = describe_;
  }
  if (!describe) return "<nil>";
  try {
    return describe();
  } catch (...) {
    return "panic";
  }
}

std::string SignalText(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

namespace {

constexpr std::array<int, 3> kHandled = {SIGHUP, SIGINT, SIGTERM};

// The signal queue: the handler writes the signal number into a pipe, the
// handling task reads it. Only the first signal is ever read (it ends the
// process), so later ones just sit in the pipe or are dropped when it is full.
int g_pipe_write = -1;

extern "C" void onSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(g_pipe_write, &b, 1);
  (void)ignored;
  errno = saved;
}

kit::Mutex g_install_mu;
bool g_installed GUARDED_BY(g_install_mu) = false;

int install() {
  kit::MutexLock l(g_install_mu);
  if (g_installed) throw std::logic_error("HandleStandardSignals called twice");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("signal pipe: cannot be created");
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : kHandled) ::sigaction(s, &sa, nullptr);
  g_installed = true;
  return fds[0];
}

int nextSignal(int fd) {
  for (;;) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a signal handler only at the thread's next
    // intercepted call, and a read the kernel restarts never makes one: wake
    // up now and then so that the handler gets to write into the pipe.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
#endif
    unsigned char b = 0;
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    // Not kit::RetryOnEintr: an interrupted read goes back through the wait
    // above, which ThreadSanitizer builds need.
    if (n < 0 && errno == EINTR) continue;
    // The pipe cannot end while the process lives; treat it as broken.
    throw std::runtime_error("signal pipe: read failed");
  }
}

enum class CleanupOutcome { kClean, kDirty, kPanic };

// Ends the process with 0 at `at`, whatever the handler is doing by then
// (typically: blocked writing the final line).
void startExitWatchdog(std::chrono::steady_clock::time_point at,
                       const std::function<void(int)>& exit) {
  try {
    kit::Task::Start("exit-watchdog", [at, exit] {
      std::this_thread::sleep_until(at);
      if (exit) exit(0);
      std::_Exit(kit::ExitCodeAfterLeakCheck(0));
    }).Detach();
  } catch (...) {
    // No thread: the handler's own exit is all there is.
  }
}

[[noreturn]] void handle(int signal, Options& o) {
  const auto deadline = kit::DeadlineAfter(std::chrono::steady_clock::now(), o.limit);
  startExitWatchdog(kit::DeadlineAfter(deadline, o.exit_grace), o.exit);
  const std::string sig_text = SignalText(signal);

  // Both tasks may outlive this function (the process exits without waiting
  // for them), so everything they use lives as long as the process.
  auto* event_done = new kit::Signal;
  auto* cleanup_done = new kit::Queue<CleanupOutcome>(1);
  auto* stage_ptr = new Stage;

  std::string message =
      fmt::Sprintf("%s %s stopped: signal received (%s)", o.name, o.version, sig_text);
  kit::Task::Start("shutdown-event", [send = o.send_shutdown_event, message, event_done] {
    if (send) send(message);
    event_done->Fire();
  }).Detach();
  kit::Task::Start("shutdown-cleanup", [cleanup = o.cleanup, signal, stage_ptr, cleanup_done] {
    CleanupOutcome outcome = CleanupOutcome::kPanic;
    try {
      outcome = (cleanup && cleanup(signal, *stage_ptr)) ? CleanupOutcome::kClean
                                                         : CleanupOutcome::kDirty;
    } catch (...) {
      log::Printf("EXIT CLEANUP PANIC: %v\n%s", kit::CurrentExceptionText(), kit::StackTrace());
    }
    (void)cleanup_done->TryPut(outcome);
  }).Detach();

  std::string event_marker = "[event:timeout]";
  std::string extra_marker;
  bool event_pending = true, cleanup_pending = true;
  while (event_pending || cleanup_pending) {
    std::vector<kit::Waitable*> sources;
    if (cleanup_pending) sources.push_back(cleanup_done);
    if (event_pending) sources.push_back(event_done);
    int ready = kit::WaitAny(sources, deadline);
    if (ready == kit::kTimedOut) {
      if (cleanup_pending) extra_marker = "[extra:timeout:" + stage_ptr->Text() + "]";
      break;
    }
    if (sources[ready] == cleanup_done) {
      switch (*cleanup_done->TryTake()) {
        case CleanupOutcome::kClean:
          extra_marker = "[extra:clean]";
          break;
        case CleanupOutcome::kDirty:
          extra_marker = "[extra:dirty]";
          break;
        case CleanupOutcome::kPanic:
          extra_marker = "[extra:panic]";
          break;
      }
      cleanup_pending = false;
    } else {
      event_marker = "[event:sent]";
      event_pending = false;
    }
  }

  log::Println(o.name, "version", o.version, "exiting on", sig_text, event_marker, extra_marker);
  if (o.exit) o.exit(0);
  std::_Exit(kit::ExitCodeAfterLeakCheck(0));
}

}  // namespace

void IgnoreBrokenPipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

void IgnoreFileSizeLimit() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGXFSZ, &sa, nullptr);
}

void HandleSignals(Options options) {
  int fd = install();
  if (options.on_installed) options.on_installed();
  handle(nextSignal(fd), options);
}

}  // namespace qv::signals

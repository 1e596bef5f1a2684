#include "fatal/fatal.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <thread>

#include "core/kit/task.h"
#include "log/log.h"

namespace qv::fatal {
namespace {

// The thread that runs CatchFailure's body; set once before the body runs.
std::atomic<bool> gArmed{false};
std::thread::id gMainTask;
std::terminate_handler gPreviousTerminate = nullptr;

// Called when an exception finds no handler. Nothing has been unwound at
// that point, so for the main task the trace shows the failing code.
[[noreturn]] void onTerminate() {
  std::exception_ptr e = std::current_exception();
  if (!e || !gArmed.load() || std::this_thread::get_id() != gMainTask) {
    if (gPreviousTerminate != nullptr) gPreviousTerminate();
    std::abort();
  }
  log::StartExitWatchdog(kExitPanic);
  try {
    std::string what;
    std::string stack;
    std::source_location where = std::source_location::current();
    try {
      std::rethrow_exception(e);
    } catch (const log::PanicError& p) {
      what = p.what();
      where = p.where();
    } catch (...) {
      what = kit::CurrentExceptionText();
    }
    stack = kit::StackTrace(1);
    while (!stack.empty() && stack.back() == '\n') stack.pop_back();
    logFatal(2, fmt::Sprintln("PANIC:", what, stack), where);
  } catch (...) {
  }
  log::ExitNow(kExitPanic);
}

constexpr int kCrashSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

void writeAll(const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void writeStr(const char* s) { writeAll(s, std::strlen(s)); }

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV: segmentation violation";
    case SIGABRT:
      return "SIGABRT: abort";
    case SIGBUS:
      return "SIGBUS: bus error";
    case SIGFPE:
      return "SIGFPE: floating-point exception";
    case SIGILL:
      return "SIGILL: illegal instruction";
    default:
      return "fatal signal";
  }
}

// Only async-signal-safe calls, apart from backtrace(), which was primed at
// installation so that it does not load anything now.
void onCrashSignal(int sig, siginfo_t* info, void*) {
  writeStr("\n");
  writeStr(signalName(sig));
  char buf[64];
  // The faulting address, in hexadecimal, for memory faults.
  if (sig == SIGSEGV || sig == SIGBUS) {
    auto addr = reinterpret_cast<uintptr_t>(info != nullptr ? info->si_addr : nullptr);
    char* p = buf + sizeof buf;
    *--p = '\0';
    do {
      *--p = "0123456789abcdef"[addr & 0xF];
      addr >>= 4;
    } while (addr != 0 && p > buf + 3);
    *--p = 'x';
    *--p = '0';
    writeStr(" addr=");
    writeStr(p);
  }
  writeStr("\n\nstack of the crashing task:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // Die of the same signal, with the default action (core dump, status).
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

}  // namespace

void logFatal(int depth, std::string_view message, const std::source_location& loc) {
  (void)depth;  // the position is passed explicitly as loc
  if (log::GetLevel() < log::kFatal) return;
  std::string line =
      fmt::Sprintf("[%s] pid[%d] %s", log::LevelName(log::kFatal), ::getpid(), message);
  log::Writer().Output(line, &loc);
}

void FatalMessage(ExitCode code, const std::string& message) {
  log::StartExitWatchdog(code.code);
  try {
    logFatal(0, message, code.loc);
  } catch (...) {
  }
  log::ExitNow(code.code);
}

int CatchFailure(const std::function<int()>& body) {
  gMainTask = std::this_thread::get_id();
  gPreviousTerminate = std::set_terminate(onTerminate);
  gArmed.store(true);
  // No handler here on purpose: an escaping exception then finds none at
  // all and reaches onTerminate with the failing frames still on the stack.
  return body();
}

void InstallCrashHandler() {
  // The first backtrace() loads the unwinder; do it now, not in a handler.
  void* frames[4];
  (void)::backtrace(frames, 4);
  // An alternate stack, so that a stack overflow on the main task can still
  // be reported.
  static char* altstack = new char[1 << 16];
  stack_t ss{};
  ss.ss_sp = altstack;
  ss.ss_size = 1 << 16;
  (void)::sigaltstack(&ss, nullptr);
  for (int sig : kCrashSignals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onCrashSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace qv::fatal

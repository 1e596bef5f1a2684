// Fatal exits and failure capture.
//
//   fatal::Fatalln(fatal::kExitNoToken, "api-token flag required.");  // [FATAL] pid[N] ..., exit 3
//
//   int main(int argc, char** argv) {
//     fatal::InstallCrashHandler();
//     return fatal::CatchFailure([&] { return agentMain(argc, argv); });
//   }
//
// Exit codes of the agent: 0 informational requests and orderly shutdown,
// 1 fatal log, 3 missing API token, 4 network set-up failed, 5 lock held,
// 7 configuration fetch failed, 125 unexpected failure on the main task.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "core/fmt/fmt.h"

namespace qv::fatal {

inline constexpr int kExitFatal = 1;
inline constexpr int kExitNoToken = 3;
inline constexpr int kExitNetSetup = 4;
inline constexpr int kExitLocked = 5;
inline constexpr int kExitConfigFetch = 7;
inline constexpr int kExitPanic = 125;

// An exit code plus the position of the call that passed it.
struct ExitCode {
  ExitCode(int c, std::source_location where = std::source_location::current())  // NOLINT
      : code(c), loc(where) {}
  int code;
  std::source_location loc;
};

// Writes "[FATAL] pid[N] message" through the logger's line writer (so it
// gets the writer's header), unless the level is DISABLED. `loc` is the
// position shown at level SOURCE. The pid is there whatever the level.
void logFatal(int depth, std::string_view message, const std::source_location& loc);

// Ends the process with `code` after logging `message` (already joined);
// a watchdog ends it 5 s after the call even if the write blocks.
[[noreturn]] void FatalMessage(ExitCode code, const std::string& message);

// Ends the process with `code` after the fatal line of the values joined by
// single blanks ("bad proxy:" and an error give "bad proxy: <error>").
template <class... A>
[[noreturn]] void Fatalln(ExitCode code, const A&... values) {
  std::string message;
  try {
    message = fmt::Sprintln(values...);
  } catch (...) {
    message = "\n";
  }
  FatalMessage(code, message);
}

// Runs the main task's body and returns its result. An exception escaping
// body is an unexpected failure: it is logged as one fatal line "PANIC:",
// the failure text and the stack trace as it was where the failure was
// raised, and the process exits with 125 (a watchdog forces the exit after
// 5 s if the log write blocks). Destructors of the main task's frames do not
// run in that case. Call once, from main() with no try block around it (an
// enclosing handler would catch the failure first); exceptions on other
// tasks are handled by kit::Task. Installs a std::terminate handler that
// keeps the previous behaviour for every thread but the main task.
int CatchFailure(const std::function<int()>& body);

// Makes SIGSEGV, SIGABRT, SIGBUS, SIGFPE and SIGILL on any task write the
// signal's name and a stack trace to standard error (so, with the log file
// capturing standard error, into the log), then die of the signal as usual.
void InstallCrashHandler();

}  // namespace qv::fatal

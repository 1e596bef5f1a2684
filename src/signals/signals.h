// Orderly shutdown on SIGHUP, SIGINT and SIGTERM.
//
// Handling is installed once per process. The first of the three signals
// starts, side by side and under one time limit, the shutdown event and the
// clean-up handed over by start-up; whatever happens, one INFO line records
// how both went ("... exiting on terminated [event:sent] [extra:clean]") and
// the process exits with 0, within the time limit plus a short grace even
// when the log write of that line blocks. Later signals change nothing.
// Before handling is installed the signals keep their default action.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/kit/mutex.h"

namespace qv::signals {

// What the clean-up is waiting for, shown when the time limit runs out while
// it is still running. Written by the clean-up task, read by the handler.
class Stage {
 public:
  void Set(std::string text);
  // A value whose text form is computed when the stage is read (the ticker
  // reports its state at that moment).
  void Set(std::function<std::string()> describe);
  // "<nil>" while nothing was set; "panic" when producing the text fails.
  std::string Text() const;

 private:
  mutable kit::Mutex mu_;
  std::function<std::string()> describe_ GUARDED_BY(mu_);
};

// The clean-up run on shutdown: gets the signal and the stage slot, returns
// whether it succeeded.
using Cleanup = std::function<bool(int signal, Stage& stage)>;

// "hangup", "interrupt", "terminated"; "signal N" for any other.
std::string SignalText(int signal);

struct Options {
  std::string name;     // agent name, in the final line and the event message
  std::string version;  // agent version, likewise
  // Sends the shutdown event with the given message; returns when done
  // (sent or failed: it logs which itself).
  std::function<void(const std::string& message)> send_shutdown_event;
  Cleanup cleanup;
  std::chrono::milliseconds limit{5500};
  // How long after the limit the process waits for its final line. The wait
  // for the two tasks ends at the limit, but the line is one more write, under
  // the line writer's lock, to a destination that may block for ever (a full
  // pipe nobody reads, a stalled syslog daemon). A watchdog armed when the
  // shutdown starts therefore exits with 0 at limit + grace. A working
  // destination takes microseconds for the line; half a second covers it even
  // on a busy single processor and keeps the whole shutdown near the limit.
  std::chrono::milliseconds exit_grace{500};
  // Called once the handlers are in place: start-up waits for it before it
  // goes on, tests use it as readiness.
  std::function<void()> on_installed;
  // Ends the process; tests replace it to observe the code.
  std::function<void(int code)> exit;
};

// Installs handling and then handles signals on the calling task. Never
// returns: the first signal ends the process. A second installation in the
// same process is a programming error and raises
// "HandleStandardSignals called twice".
[[noreturn]] void HandleSignals(Options options);

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process with SIGPIPE. Process-wide; call early in
// main, before any task starts.
void IgnoreBrokenPipe();

// Makes a write past the process's file-size limit (RLIMIT_FSIZE) fail with
// EFBIG instead of ending the process with SIGXFSZ: a log file that reached
// the limit loses lines, as a full disk does, and the agent runs on.
// Process-wide; call early in main, before any task starts.
void IgnoreFileSizeLimit();

}  // namespace qv::signals

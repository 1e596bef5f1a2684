// The process-wide levelled logger.
//
// Free functions by level, in three styles:
//   log::Printf("will send %s profile every %v", kind, interval);  // f-style
//   log::Println("sent", kind, "profile");                          // ln-style
//   log::Print("a", 1, 2);                                          // plain
//
// | family                 | written at level >= | tag   | afterwards          |
// | Debug, Debugf, Debugln | 6 DEBUG             | DEBUG | returns             |
// | Warn, Warnf, Warnln    | 3 WARN              | WARN  | returns             |
// | Print, Printf, Println | 4 INFO              | INFO  | returns             |
// | Fatal, Fatalf, Fatalln | 1 FATAL             | FATAL | exits with status 1 |
// | Panic, Panicf, Panicln | 2 ERROR             | FATAL | throws PanicError   |
//
// A line is "[TAG] pid[N] message" at level INFO and above and "[TAG]
// message" below, handed to the underlying line writer (Writer()), which
// adds the header: local date "2006/01/02 ", time "15:04:05 " and, at level
// SOURCE, the caller's "file.cc:123: ". The line goes out in one write under
// the writer's lock, so lines never interleave. Write failures are ignored.
//
// At start the writer writes to standard error with date and time at level
// INFO. Start-up may point it at a rotating file (UseLogfile) or the local
// syslog daemon (UseSyslog) and then sets the level (SetLevel). Any task may
// log at any time.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/fmt/fmt.h"
#include "core/kit/clock.h"
#include "core/kit/mutex.h"
#include "core/kit/status.h"
#include "log/logfile/logfile.h"
#include "log/syslog.h"

namespace qv::log {

// Levels: the current level decides which families write.
using LogLevel = int;
inline constexpr LogLevel kDisabled = 0;
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG",
// "SOURCE"; a value outside 0..7 reads "LogLevel(9)".
std::string LevelName(LogLevel level);

// Clamps to 0..7 and stores. 7 (SOURCE) stores 6 (DEBUG) and makes lines
// carry the caller's file and line; any other value removes them again.
void SetLevel(int64_t level);
LogLevel GetLevel();

// A format text plus the position of the call that passed it. Built
// implicitly from the format argument, so callers just write the format.
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : format(s), loc(where) {}
  std::string_view format;
  std::source_location loc;
};

// The first operand of a plain or ln-style call plus the call's position.
struct OperandAt {
  template <class T>
  OperandAt(const T& v, std::source_location where = std::source_location::current())  // NOLINT
      : arg(fmt::ToArg(v)), loc(where) {}
  fmt::Arg arg;
  std::source_location loc;
};

// The failure raised by the Panic families: the message text, where it was
// raised, and the stack at that moment (reported by fatal::CatchFailure).
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::source_location where);
  const std::source_location& where() const { return where_; }
  const std::string& stack() const { return stack_; }

 private:
  std::source_location where_;
  std::string stack_;
};

// Where the line writer sends finished lines. Called under the writer's
// lock, one call per line; a failure is ignored by the writer.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Status Write(std::string_view line) = 0;
};

// Writes each line with one write(2) to fd (not owned; e.g. STDERR_FILENO).
std::unique_ptr<Destination> FdDestination(int fd);

// The underlying line writer: header + message + "\n" (unless the message
// ends with one), written whole to the destination under the writer's lock.
// Also usable directly as a plain line logger: its Print/Fatal/Panic
// families write without level test or tag. Thread-safe.
class LineWriter {
 public:
  // Header flags.
  static constexpr int kDate = 1;       // "2006/01/02 " local date
  static constexpr int kTime = 2;       // "15:04:05 " local time
  static constexpr int kShortFile = 4;  // "file.cc:12: " of the caller

  // `clock`'s wall time stamps the lines; it must outlive the writer.
  LineWriter(std::unique_ptr<Destination> dest, int flags, kit::Clock& clock = kit::RealClock());

  // Writes one line. `loc` is the caller shown with kShortFile ("???:0"
  // when null).
  void Output(std::string_view message, const std::source_location* loc = nullptr);
  // The same for a message given as prefix + text (saves a copy per line).
  void Output2(std::string_view prefix, std::string_view message, const std::source_location* loc);

  int Flags();
  void SetFlags(int flags);
  // Replaces destination and flags in one step; the old destination is
  // destroyed under the lock, after any line in progress.
  void SetDestination(std::unique_ptr<Destination> dest, int flags);
  // Test seam: the clock that stamps lines (local time of its wall time).
  void SetClock(kit::Clock& clock);

  template <class... A>
  void Printf(FormatAt f, const A&... args) {
    Output(fmt::Sprintf(f.format, args...), &f.loc);
  }
  template <class... A>
  void Println(OperandAt first, const A&... rest) {
    Output(lnText(first, rest...), &first.loc);
  }
  void Println(std::source_location loc = std::source_location::current()) { Output("\n", &loc); }
  template <class... A>
  void Print(OperandAt first, const A&... rest) {
    Output(plainText(first, rest...), &first.loc);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt f, const A&... args) {
    fatal(fmt::Sprintf(f.format, args...), f.loc);
  }
  template <class... A>
  [[noreturn]] void Fatalln(OperandAt first, const A&... rest) {
    fatal(lnText(first, rest...), first.loc);
  }
  template <class... A>
  [[noreturn]] void Fatal(OperandAt first, const A&... rest) {
    fatal(plainText(first, rest...), first.loc);
  }
  template <class... A>
  [[noreturn]] void Panicf(FormatAt f, const A&... args) {
    panic(fmt::Sprintf(f.format, args...), f.loc);
  }
  template <class... A>
  [[noreturn]] void Panicln(OperandAt first, const A&... rest) {
    panic(lnText(first, rest...), first.loc);
  }
  template <class... A>
  [[noreturn]] void Panic(OperandAt first, const A&... rest) {
    panic(plainText(first, rest...), first.loc);
  }

  // Message builders shared with the levelled functions.
  template <class... A>
  static std::string lnText(const OperandAt& first, const A&... rest) {
    std::array<fmt::Arg, 1 + sizeof...(A)> a{first.arg, fmt::ToArg(rest)...};
    return fmt::SprintlnArgs(a.data(), a.size());
  }
  template <class... A>
  static std::string plainText(const OperandAt& first, const A&... rest) {
    std::array<fmt::Arg, 1 + sizeof...(A)> a{first.arg, fmt::ToArg(rest)...};
    return fmt::SprintArgs(a.data(), a.size());
  }

 private:
  [[noreturn]] void fatal(const std::string& message, const std::source_location& loc);
  [[noreturn]] void panic(const std::string& message, const std::source_location& loc);
  void appendHeader(std::string& out, const std::source_location* loc) REQUIRES(mu_);

  kit::Mutex mu_;
  std::unique_ptr<Destination> dest_ GUARDED_BY(mu_);
  int flags_ GUARDED_BY(mu_);
  kit::Clock* clock_ GUARDED_BY(mu_);
  int64_t header_sec_ GUARDED_BY(mu_) = INT64_MIN;  // second of the cached header
  int header_flags_ GUARDED_BY(mu_) = -1;           // flags of the cached header
  std::string header_ GUARDED_BY(mu_);              // cached date/time text
  std::string line_ GUARDED_BY(mu_);                // reused line buffer
};

// The process-wide line writer behind the levelled functions. Never
// destroyed; the same object for the life of the process.
LineWriter& Writer();

// Points the logger at the rotating log file at `path`. On failure the
// error is returned and the logger keeps its destination. When the file is
// to capture standard error and standard error is the service manager's
// journal (JOURNAL_STREAM names its device and inode), a duplicate of the
// journal stream is kept for AlsoToJournal.
Status UseLogfile(const std::string& path, const logfile::Options& opts = {});

// Writes `text` (whole lines, each optionally led by a "<N>" syslog
// priority, which the journal reads) to the journal stream that a log file
// took standard error from; nothing when there is none. For start-up
// failures that would otherwise be told to the log file only, so that
// `systemctl status` and `journalctl -u` say why the service stopped.
// Write failures are ignored.
void AlsoToJournal(std::string_view text);

// The local syslog daemon's client settings; the defaults are the daemon's
// usual sockets and the real clock.
using SyslogOptions = SyslogClient::Options;

// Points the logger at the local syslog daemon (priority 6, `tag`). Lines
// then carry no date or time of their own. On failure ("Unix syslog
// delivery error") the logger keeps its destination.
Status UseSyslog(const std::string& tag, const SyslogOptions& opts = {});

// Exits the process with `code` at once (no clean-up, like a fatal exit).
[[noreturn]] void ExitNow(int code);
// Starts a task that exits the process with `code` 5 s after the call, so
// that a fatal exit happens even when its log write blocks.
void StartExitWatchdog(int code);
// Test seam: the clock the watchdog's 5 s are measured on (the real clock
// until set). It must live until the process exits.
void SetExitWatchdogClock(kit::Clock& clock);

namespace internal {
// Tags the message by the tagging rule and writes it.
void emit(std::string_view tag, const std::string& message, const std::source_location& loc);
[[noreturn]] void fatal(bool write, const std::string& message, const std::source_location& loc);
[[noreturn]] void panic(bool write, const std::string& message, const std::source_location& loc);
}  // namespace internal

// ---- the levelled families ----

template <class... A>
void Debugf(FormatAt f, const A&... args) {
  if (GetLevel() >= kDebug) internal::emit("DEBUG", fmt::Sprintf(f.format, args...), f.loc);
}
template <class... A>
void Debugln(OperandAt first, const A&... rest) {
  if (GetLevel() >= kDebug) internal::emit("DEBUG", LineWriter::lnText(first, rest...), first.loc);
}
template <class... A>
void Debug(OperandAt first, const A&... rest) {
  if (GetLevel() >= kDebug)
    internal::emit("DEBUG", LineWriter::plainText(first, rest...), first.loc);
}

template <class... A>
void Warnf(FormatAt f, const A&... args) {
  if (GetLevel() >= kWarn) internal::emit("WARN", fmt::Sprintf(f.format, args...), f.loc);
}
template <class... A>
void Warnln(OperandAt first, const A&... rest) {
  if (GetLevel() >= kWarn) internal::emit("WARN", LineWriter::lnText(first, rest...), first.loc);
}
template <class... A>
void Warn(OperandAt first, const A&... rest) {
  if (GetLevel() >= kWarn) internal::emit("WARN", LineWriter::plainText(first, rest...), first.loc);
}

template <class... A>
void Printf(FormatAt f, const A&... args) {
  if (GetLevel() >= kInfo) internal::emit("INFO", fmt::Sprintf(f.format, args...), f.loc);
}
template <class... A>
void Println(OperandAt first, const A&... rest) {
  if (GetLevel() >= kInfo) internal::emit("INFO", LineWriter::lnText(first, rest...), first.loc);
}
template <class... A>
void Print(OperandAt first, const A&... rest) {
  if (GetLevel() >= kInfo) internal::emit("INFO", LineWriter::plainText(first, rest...), first.loc);
}

template <class... A>
[[noreturn]] void Fatalf(FormatAt f, const A&... args) {
  bool write = GetLevel() >= kFatal;
  internal::fatal(write, write ? fmt::Sprintf(f.format, args...) : std::string(), f.loc);
}
template <class... A>
[[noreturn]] void Fatalln(OperandAt first, const A&... rest) {
  bool write = GetLevel() >= kFatal;
  internal::fatal(write, write ? LineWriter::lnText(first, rest...) : std::string(), first.loc);
}
template <class... A>
[[noreturn]] void Fatal(OperandAt first, const A&... rest) {
  bool write = GetLevel() >= kFatal;
  internal::fatal(write, write ? LineWriter::plainText(first, rest...) : std::string(), first.loc);
}

template <class... A>
[[noreturn]] void Panicf(FormatAt f, const A&... args) {
  internal::panic(GetLevel() >= kError, fmt::Sprintf(f.format, args...), f.loc);
}
template <class... A>
[[noreturn]] void Panicln(OperandAt first, const A&... rest) {
  internal::panic(GetLevel() >= kError, LineWriter::lnText(first, rest...), first.loc);
}
template <class... A>
[[noreturn]] void Panic(OperandAt first, const A&... rest) {
  internal::panic(GetLevel() >= kError, LineWriter::plainText(first, rest...), first.loc);
}

// ln-style and plain calls without operands.
void Debugln(std::source_location loc = std::source_location::current());
void Warnln(std::source_location loc = std::source_location::current());
void Println(std::source_location loc = std::source_location::current());

// An empty value that forwards to the free functions, for components that
// take a logger as an interface.
struct Logger {
  template <class... A>
  void Debugf(FormatAt f, const A&... a) const {
    log::Debugf(f, a...);
  }
  template <class... A>
  void Debugln(OperandAt first, const A&... a) const {
    log::Debugln(first, a...);
  }
  void Debugln(std::source_location loc = std::source_location::current()) const {
    log::Debugln(loc);
  }
  template <class... A>
  void Debug(OperandAt first, const A&... a) const {
    log::Debug(first, a...);
  }
  template <class... A>
  void Warnf(FormatAt f, const A&... a) const {
    log::Warnf(f, a...);
  }
  template <class... A>
  void Warnln(OperandAt first, const A&... a) const {
    log::Warnln(first, a...);
  }
  void Warnln(std::source_location loc = std::source_location::current()) const {
    log::Warnln(loc);
  }
  template <class... A>
  void Warn(OperandAt first, const A&... a) const {
    log::Warn(first, a...);
  }
  template <class... A>
  void Printf(FormatAt f, const A&... a) const {
    log::Printf(f, a...);
  }
  template <class... A>
  void Println(OperandAt first, const A&... a) const {
    log::Println(first, a...);
  }
  void Println(std::source_location loc = std::source_location::current()) const {
    log::Println(loc);
  }
  template <class... A>
  void Print(OperandAt first, const A&... a) const {
    log::Print(first, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt f, const A&... a) const {
    log::Fatalf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(OperandAt first, const A&... a) const {
    log::Fatalln(first, a...);
  }
  template <class... A>
  [[noreturn]] void Fatal(OperandAt first, const A&... a) const {
    log::Fatal(first, a...);
  }
  template <class... A>
  [[noreturn]] void Panicf(FormatAt f, const A&... a) const {
    log::Panicf(f, a...);
  }
  template <class... A>
  [[noreturn]] void Panicln(OperandAt first, const A&... a) const {
    log::Panicln(first, a...);
  }
  template <class... A>
  [[noreturn]] void Panic(OperandAt first, const A&... a) const {
    log::Panic(first, a...);
  }
};

}  // namespace qv::log

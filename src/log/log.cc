#include "log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/kit/sys.h"
#include "core/kit/task.h"
#include "log/syslog.h"

namespace qv::log {
namespace {

// The current level: written under levelMu by SetLevel, read without a
// lock by every logging call.
std::atomic<int> gLevel{kInfo};
kit::Mutex levelMu;

constexpr std::chrono::seconds kExitWatchdogPeriod{5};
// The watchdog's clock; null: the real one.
std::atomic<kit::Clock*> gWatchdogClock{nullptr};

// The process id, read once: a system call per line is a large part of a
// line's cost. A forked child reads its own again.
std::atomic<pid_t> gPid{0};

pid_t currentPid() {
  pid_t pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static bool registered = [] {
      return pthread_atfork(nullptr, nullptr, [] { gPid.store(0); }) == 0;
    }();
    (void)registered;
    pid = ::getpid();
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

class FdDest : public Destination {
 public:
  explicit FdDest(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n =
          kit::RetryOnEintr([&] { return ::write(fd_, line.data() + done, line.size() - done); });
      if (n < 0) return kit::Error("write failed");
      done += static_cast<size_t>(n);
    }
    return Status();
  }

 private:
  int fd_;
};

class LogfileDest : public Destination {
 public:
  explicit LogfileDest(std::unique_ptr<logfile::logFileWriter> w) : w_(std::move(w)) {}
  Status Write(std::string_view line) override { return w_->Write(line); }

 private:
  std::unique_ptr<logfile::logFileWriter> w_;
};

class SyslogDest : public Destination {
 public:
  explicit SyslogDest(std::unique_ptr<SyslogClient> c) : c_(std::move(c)) {}
  Status Write(std::string_view line) override { return c_->Write(line); }

 private:
  std::unique_ptr<SyslogClient> c_;
};

std::string_view baseName(const char* file) {
  std::string_view f = file;
  if (auto slash = f.rfind('/'); slash != std::string_view::npos) f.remove_prefix(slash + 1);
  return f;
}

}  // namespace

std::string LevelName(LogLevel level) {
  static constexpr const char* kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                           "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= 7) return kNames[level];
  return "LogLevel(" + std::to_string(level) + ")";
}

void SetLevel(int64_t level) {
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  kit::MutexLock l(levelMu);
  int flags = Writer().Flags();
  if (level == kSource) {
    Writer().SetFlags(flags | LineWriter::kShortFile);
    level = kDebug;
  } else {
    Writer().SetFlags(flags & ~LineWriter::kShortFile);
  }
  gLevel.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel GetLevel() { return gLevel.load(std::memory_order_relaxed); }

PanicError::PanicError(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where), stack_(kit::StackTrace(1)) {}

std::unique_ptr<Destination> FdDestination(int fd) { return std::make_unique<FdDest>(fd); }

LineWriter::LineWriter(std::unique_ptr<Destination> dest, int flags, kit::Clock& clock)
    : dest_(std::move(dest)), flags_(flags), clock_(&clock) {}

int LineWriter::Flags() {
  kit::MutexLock l(mu_);
  return flags_;
}

void LineWriter::SetFlags(int flags) {
  kit::MutexLock l(mu_);
  flags_ = flags;
}

void LineWriter::SetDestination(std::unique_ptr<Destination> dest, int flags) {
  std::unique_ptr<Destination> old;
  kit::MutexLock l(mu_);
  old = std::move(dest_);
  dest_ = std::move(dest);
  flags_ = flags;
}

void LineWriter::SetClock(kit::Clock& clock) {
  kit::MutexLock l(mu_);
  clock_ = &clock;
  header_sec_ = INT64_MIN;
}

void LineWriter::appendHeader(std::string& out, const std::source_location* loc) {
  if (flags_ & (kDate | kTime)) {
    std::time_t t = std::chrono::system_clock::to_time_t(clock_->Wall());
    // Formatting local time costs more than the rest of a line; a header is
    // reused for all lines within the same second.
    if (t != header_sec_ || flags_ != header_flags_) {
      struct tm tm;
      ::localtime_r(&t, &tm);
      char buf[32];
      int n = 0;
      if (flags_ & kDate)
        n += std::snprintf(buf + n, sizeof buf - n, "%04d/%02d/%02d ", tm.tm_year + 1900,
                           tm.tm_mon + 1, tm.tm_mday);
      if (flags_ & kTime)
        n += std::snprintf(buf + n, sizeof buf - n, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min,
                           tm.tm_sec);
      header_.assign(buf, static_cast<size_t>(n));
      header_sec_ = t;
      header_flags_ = flags_;
    }
    out += header_;
  }
  if (flags_ & kShortFile) {
    if (loc != nullptr) {
      out += baseName(loc->file_name());
      out += ':';
      out += std::to_string(loc->line());
    } else {
      out += "???:0";
    }
    out += ": ";
  }
}

void LineWriter::Output(std::string_view message, const std::source_location* loc) {
  Output2({}, message, loc);
}

void LineWriter::Output2(std::string_view prefix, std::string_view message,
                         const std::source_location* loc) {
  kit::MutexLock l(mu_);
  line_.clear();
  appendHeader(line_, loc);
  line_ += prefix;
  line_ += message;
  if (message.empty() || message.back() != '\n') line_ += '\n';
  if (dest_) (void)dest_->Write(line_);
}

void LineWriter::fatal(const std::string& message, const std::source_location& loc) {
  StartExitWatchdog(1);
  Output(message, &loc);
  ExitNow(1);
}

void LineWriter::panic(const std::string& message, const std::source_location& loc) {
  Output(message, &loc);
  throw PanicError(message, loc);
}

LineWriter& Writer() {
  // Never destroyed: tasks may still log while the process exits.
  static LineWriter* w =
      new LineWriter(FdDestination(STDERR_FILENO), LineWriter::kDate | LineWriter::kTime);
  return *w;
}

namespace {

// The journal stream that a log file took standard error from, or -1.
std::atomic<int> gJournalFd{-1};

// Whether standard error is the stream JOURNAL_STREAM names. The variable is
// only compared with the "<device>:<inode>" text made here from fstat, so
// no more of it is read than that text's length and its end.
bool stderrIsJournal() {
  const char* named = std::getenv("JOURNAL_STREAM");
  if (named == nullptr) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  char own[48];
  const int n =
      std::snprintf(own, sizeof own, "%llu:%llu", static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino));
  return n > 0 && std::strncmp(named, own, static_cast<size_t>(n) + 1) == 0;
}

}  // namespace

void AlsoToJournal(std::string_view text) {
  const int fd = gJournalFd.load();
  if (fd < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n =
        kit::RetryOnEintr([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

Status UseLogfile(const std::string& path, const logfile::Options& opts) {
  // Kept before the file replaces standard error; the copy lives until the
  // process exits (a journal stream costs one descriptor).
  if (opts.CaptureStderr && gJournalFd.load() < 0 && stderrIsJournal()) {
    gJournalFd.store(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  }
  auto w = logfile::logFileWriter::New(path, opts);
  if (!w.ok()) return w.status();
  LineWriter& lw = Writer();
  lw.SetDestination(std::make_unique<LogfileDest>(std::move(w).value()), lw.Flags());
  return Status();
}

Status UseSyslog(const std::string& tag, const SyslogOptions& opts) {
  auto c = SyslogClient::Dial(6, tag, opts);
  if (!c.ok()) return c.status();
  LineWriter& lw = Writer();
  // The daemon stamps its records; only the source position stays.
  lw.SetDestination(std::make_unique<SyslogDest>(std::move(c).value()),
                    lw.Flags() & ~(LineWriter::kDate | LineWriter::kTime));
  return Status();
}

void ExitNow(int code) {
  // Buffered standard output (help texts and the like) is not lost; a
  // blocked flush is cut short by the watchdog.
  std::fflush(nullptr);
  ::_exit(code);
}

void SetExitWatchdogClock(kit::Clock& clock) { gWatchdogClock.store(&clock); }

void StartExitWatchdog(int code) {
  try {
    kit::Clock* clock = gWatchdogClock.load();
    if (clock == nullptr) clock = &kit::RealClock();
    const auto deadline = clock->Steady() + kExitWatchdogPeriod;
    kit::Task::Start("exit-watchdog", [code, clock, deadline] {
      clock->SleepUntil(deadline);
      ::_exit(code);
    }).Detach();
  } catch (...) {
    // No thread: the exit still happens after the write.
  }
}

namespace internal {

void emit(std::string_view tag, const std::string& message, const std::source_location& loc) {
  char prefix[64];
  int n = GetLevel() >= kInfo ? std::snprintf(prefix, sizeof prefix, "[%.*s] pid[%d] ",
                                              static_cast<int>(tag.size()), tag.data(),
                                              static_cast<int>(currentPid()))
                              : std::snprintf(prefix, sizeof prefix, "[%.*s] ",
                                              static_cast<int>(tag.size()), tag.data());
  Writer().Output2(std::string_view(prefix, static_cast<size_t>(n)), message, &loc);
}

void fatal(bool write, const std::string& message, const std::source_location& loc) {
  StartExitWatchdog(1);
  if (write) {
    try {
      emit("FATAL", message, loc);
    } catch (...) {
    }
  }
  ExitNow(1);
}

void panic(bool write, const std::string& message, const std::source_location& loc) {
  if (write) emit("FATAL", message, loc);
  throw PanicError(message, loc);
}

}  // namespace internal

void Debugln(std::source_location loc) {
  if (GetLevel() >= kDebug) internal::emit("DEBUG", "\n", loc);
}
void Warnln(std::source_location loc) {
  if (GetLevel() >= kWarn) internal::emit("WARN", "\n", loc);
}
void Println(std::source_location loc) {
  if (GetLevel() >= kInfo) internal::emit("INFO", "\n", loc);
}

}  // namespace qv::log

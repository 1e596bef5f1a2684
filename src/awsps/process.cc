/*
 * Runs a profile's command through /bin/sh and turns its standard output into Credentials.
 * CredentialsFromProcess opens two pipes, has spawn start the shell, drains both pipes until they
 * end and then reaps the shell; only exit status 0 leads on to DecodeProcessOutput. One
 * steady-clock deadline, set just after the spawn, covers both the draining and the wait for the
 * exit. A Child on the stack owns the running shell, so an early return ends it through the
 * destructor. Decoding checks shape, JSON, Version, keys and expiry in that order, and
 * ParseRfc3339 clamps times that the system clock cannot hold.
 */
#include "awsps/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <thread>

#include "awsps/answer_shape.h"
#include "core/kit/file.h"
#include "core/kit/sys.h"
#include "log/log.h"

extern "C" char** environ;  // NOLINT: the agent's environment, handed to the command

namespace qv::awsps {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The output is held to the byte bound before the parser sees it.
constexpr AnswerBounds kProcessOutputBounds{kMaxProcessOutputBytes, 32, 1000};

// Signals the agent may ignore or handle that the command must see with
// their defaults (an ignored signal stays ignored across exec).
constexpr int kDefaultSignals[] = {SIGPIPE, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                   SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2};

// The command's process group: killed and reaped unless it was reaped
// already, so that no path leaves a child or a zombie behind.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { KillAndReap(); }

  // Set by spawn; -1 means there is nothing to signal or wait for.
  pid_t pid = -1;

  // The exit status once the child has ended, else -1 (still running).
  int TryReap() {
    int st = 0;
    // With WNOHANG waitpid returns 0 while the shell runs, so only a match with pid is an end. A
    // wait status is never negative, which keeps -1 free to mean "not yet".
    pid_t r = kit::RetryOnEintr([&] { return ::waitpid(pid, &st, WNOHANG); });
    if (r == pid) {
      // Once reaped, the number may be given to another process, so the destructor must not signal
      // it.
      pid = -1;
      return st;
    }
    return -1;
  }
  void KillAndReap() {
    // Without this guard a pid of -1 would aim the kill at process 1, and a pid of 0 at the
    // agent's own group.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    int st = 0;
    // This wait may block, but SIGKILL cannot be caught or ignored, so it ends soon after the
    // kill.
    kit::RetryOnEintr([&] { return ::waitpid(pid, &st, 0); });
    pid = -1;
  }
};

// The posix_spawn calls return their error code instead of setting errno. The first failure stays
// in `e` and skips the steps after it, so that both objects are destroyed on the one path at the
// end.
Status spawn(const std::string& command, int out_fd, int err_fd, Child* child) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return kit::ErrnoError("spawn", e);
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return kit::ErrnoError("spawn", e);
  }
  sigset_t mask, defaults;
  // A blocked signal stays blocked across exec, so an empty mask is set whatever the calling
  // thread blocks.
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  int e = posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies dup2 makes are not, so only descriptors 1 and
  // 2 reach the command.
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&fa, err_fd, STDERR_FILENO);
  // Every other descriptor of the agent stays out of the command.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  if (e == 0) {
    // Each attribute set below takes effect only when its flag is given here.
    e = posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Group 0 means a new group whose id is the shell's pid; KillAndReap relies on that when it
  // signals -pid.
  if (e == 0) e = posix_spawnattr_setpgroup(&attr, 0);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &mask);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (e == 0) {
    char sh[] = "sh", dash_c[] = "-c";
    std::string cmd = command;
    char* argv[] = {sh, dash_c, cmd.data(), nullptr};
    e = posix_spawn(&child->pid, "/bin/sh", &fa, &attr, argv, environ);
    // The pid is unspecified after a failed spawn; resetting it keeps the destructor from killing
    // some other group.
    if (e != 0) child->pid = -1;
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return e == 0 ? Status() : kit::ErrnoError("spawn /bin/sh", e);
}

Status makePipe(kit::UniqueFd* r, kit::UniqueFd* w) {
  int fds[2];
  // O_CLOEXEC is set as the pipe is made, so a program that another thread starts at this moment
  // cannot inherit a write end and hold back the end of the data.
  if (::pipe2(fds, O_CLOEXEC) != 0) return kit::ErrnoError("pipe", errno);
  r->reset(fds[0]);
  w->reset(fds[1]);
  return Status();
}

// Takes the raw wait status, not the exit code. A command the shell cannot find reads "exited with
// status 127".
std::string exitText(int st) {
  if (WIFEXITED(st)) return "exited with status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
  return "ended with wait status " + std::to_string(st);
}

// Gives -1 for a non-digit or a position past the end, so callers may probe beyond the text and
// check the result afterwards.
int twoDigits(const std::string& t, size_t at) {
  if (at + 2 > t.size() || !std::isdigit(static_cast<unsigned char>(t[at])) ||
      !std::isdigit(static_cast<unsigned char>(t[at + 1]))) {
    return -1;
  }
  return (t[at] - '0') * 10 + (t[at + 1] - '0');
}

}  // namespace

// `*out` is written only when the result is true.
bool ParseRfc3339(const std::string& t, std::chrono::system_clock::time_point* out) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return false;
  }
  // The 20 characters required above cover these positions. The year is read as two pairs: 2026
  // gives 20 and 26.
  const int y1 = twoDigits(t, 0), y2 = twoDigits(t, 2), mo = twoDigits(t, 5), d = twoDigits(t, 8),
            h = twoDigits(t, 11), mi = twoDigits(t, 14), s = twoDigits(t, 17);
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (y1 < 0 || y2 < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || s < 0 || s > 60) {
    return false;
  }
  size_t at = 19;
  // The fraction must have a digit but is then dropped: "05.123" counts as second 5.
  if (at < t.size() && t[at] == '.') {
    ++at;
    const size_t digits = at;
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
    if (at == digits) return false;
  }
  int offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    const int oh = twoDigits(t, at + 1), om = twoDigits(t, at + 4);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || at + 3 >= t.size() || t[at + 3] != ':') {
      return false;
    }
    // For "+02:00" this is (2 * 60 + 0) * 60 = 7200. It is subtracted below, so 05:04:05+02:00
    // becomes 03:04:05Z.
    offset = (oh * 60 + om) * 60 * (t[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return false;
  }
  if (at != t.size()) return false;
  std::tm tm{};
  tm.tm_year = y1 * 100 + y2 - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const time_t secs = ::timegm(&tm);
  if (secs == static_cast<time_t>(-1)) return false;
  // The clock counts nanoseconds, which reach only from 1677 to 2262: a
  // later time is the latest the clock holds (it never expires), and one
  // before 1970 is the epoch (long expired), so that no time read here
  // overflows the clock or a difference taken from it.
  using std::chrono::system_clock;
  const long long at_secs = static_cast<long long>(secs) - offset;
  constexpr long long kLatestSecs =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  if (at_secs >= kLatestSecs) {
    *out = system_clock::time_point::max();
  } else if (at_secs < 0) {
    *out = system_clock::time_point();
  } else {
    *out = system_clock::from_time_t(static_cast<time_t>(at_secs));
  }
  return true;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return "?";
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

Result<Credentials> DecodeProcessOutput(const std::string& out, const std::string& what,
                                        std::chrono::system_clock::time_point now) {
  if (std::string why = CheckJsonShape(out, kProcessOutputBounds); !why.empty()) {
    return kit::Error(what + ": output " + why);
  }
  // With exceptions off, bad input gives a discarded value. A parse exception's text would quote
  // part of the input, which may hold a key.
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return kit::Error(what + ": output is not valid JSON");
  if (!j.is_object()) return kit::Error(what + ": output is not a JSON object");
  // A missing field and one that is not a string both read as "", so a numeric SecretAccessKey is
  // reported as absent.
  auto str = [&j](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  // The string "1" and the float 1.0 are refused too; only an integer passes.
  if (!j.contains("Version") || !j["Version"].is_number_integer() || j["Version"] != 1) {
    return kit::Error(what + ": output has no Version 1");
  }
  Credentials c{str("AccessKeyId"), str("SecretAccessKey"), str("SessionToken"), what};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return kit::Error(what + ": output has no " +
                      (c.access_key_id.empty() && c.secret_access_key.empty()
                           ? std::string("AccessKeyId or SecretAccessKey")
                       : c.access_key_id.empty() ? "AccessKeyId"
                                                 : "SecretAccessKey"));
  }
  // Leaving Expiration out is fine, but a null or a number there is an error, so that keys with a
  // limit are not taken for lasting ones.
  if (j.contains("Expiration")) {
    std::chrono::system_clock::time_point exp;
    if (!j["Expiration"].is_string() || !ParseRfc3339(str("Expiration"), &exp)) {
      return kit::Error(what + ": Expiration of its output is not an RFC 3339 time");
    }
    if (exp <= now) return kit::Error(what + ": the credentials it gave have expired");
    c.expiration = exp;
  }
  return c;
}

Result<Credentials> CredentialsFromProcess(const Settings& s, const std::string& profile,
                                           const std::string& command) {
  const std::string what = "credential_process of profile " + profile;
  kit::UniqueFd out_r, out_w, err_r, err_w;
  if (Status st = makePipe(&out_r, &out_w); !st.ok()) return kit::Error(what + ": " + st.message());
  if (Status st = makePipe(&err_r, &err_w); !st.ok()) return kit::Error(what + ": " + st.message());
  // Declared after the pipes and so destroyed before them: on an early return the group is killed
  // while the read ends are still open.
  Child child;
  if (Status st = spawn(command, out_w.get(), err_w.get(), &child); !st.ok()) {
    return kit::Error(what + ": " + st.message());
  }
  // While the agent held its own write ends, the reads below would never see the end of the data
  // and each run would last until the deadline.
  out_w.reset();
  err_w.reset();

  const auto deadline = Clock::now() + s.credential_process_timeout;
  const std::string timed_out =
      what + ": no end within " + kit::LimitText(s.credential_process_timeout);
  std::string out, err;
  bool err_cut = false;
  char buf[4096];
  // Runs until both streams end. A background process that keeps either one open holds the loop
  // until the deadline, even after the shell has exited.
  while (out_r.valid() || err_r.valid()) {
    // Rounding up turns a remaining 0.4 ms into 1 ms; rounding down would report a time-out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return kit::Error(timed_out);
    // poll skips a negative descriptor, so the stream that ended first needs no special case.
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    // The cap of 1 << 30 ms, about 12 days, keeps a very long limit within int.
    int n = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (n < 0 && errno != EINTR)
      return kit::Error(what + ": " + kit::ErrnoError("poll", errno).message());
    // After a time-out or an interrupting signal, the top of the loop works out the time left
    // again.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report only POLLHUP, so any event leads to a read, which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      kit::UniqueFd& fd = i == 0 ? out_r : err_r;
      ssize_t got = kit::RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
      if (got <= 0) {
        fd.reset();
        continue;
      }
      if (i == 0) {
        out.append(buf, static_cast<size_t>(got));
        // Checked after each append, so at most one buffer is held beyond the limit.
        if (out.size() > kMaxProcessOutputBytes) {
          return kit::Error(what + ": output is larger than " +
                            kit::BytesText(kMaxProcessOutputBytes));
        }
      } else {
        // `err` never exceeds the limit, so this cannot wrap. With 1000 of 1024 bytes held and 100
        // read, 24 are kept and the text is marked as cut. Reading goes on when room is 0, or the
        // command could block on a full pipe.
        const size_t room = kMaxProcessStderrLogged - err.size();
        err.append(buf, std::min(room, static_cast<size_t>(got)));
        err_cut = err_cut || static_cast<size_t>(got) > room;
      }
    }
  }
  // Logged before the exit status is judged, so a failing command's own message is there to
  // explain it.
  if (!err.empty()) {
    log::Debugf("awsps: %s: standard error%s: %q", what, err_cut ? " (cut short)" : "", err);
  }
  // Both pipes are closed; the shell may still be ending.
  int st = -1;
  // Reaping is tried before the deadline is checked, so a shell that has already ended is not
  // reported as late.
  while ((st = child.TryReap()) < 0) {
    if (Clock::now() >= deadline) return kit::Error(timed_out);
    std::this_thread::sleep_for(5ms);
  }
  // A failed command's output is dropped, even if it is a complete document.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return kit::Error(what + ": " + exitText(st));
  return DecodeProcessOutput(out, what, s.clock->Wall());
}

}  // namespace qv::awsps

#include "core/kit/sys.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_LEAK_CHECK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECK 1
#endif
#ifdef QV_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace qv::kit {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");

bool FutexWait(const std::atomic<uint32_t>& word, uint32_t expected,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  // steady_clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's
  // absolute time-outs.
  timespec at{};
  if (deadline) {
    if (*deadline <= std::chrono::steady_clock::now()) return false;
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    at.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  const long r = ::syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
                           deadline ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  return !(r != 0 && errno == ETIMEDOUT);
}

void FutexWakeAll(const std::atomic<uint32_t>& word) {
  (void)::syscall(SYS_futex, &word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0);
}

int UniqueFd::reset(int fd) noexcept {
  int rc = 0;
  // Not retried on EINTR: Linux releases the descriptor even then, and a
  // second close could hit a descriptor another thread just opened.
  if (fd_ >= 0) rc = ::close(fd_);
  fd_ = fd;
  return rc;
}

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r: the text may be a static string or written to buf.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Status ErrnoError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + ErrnoText(err));
}

Result<UnixAddress> MakeUnixAddress(std::string_view name) {
  if (name.empty()) return Error("empty socket address");
  const bool abstract = name.front() == '@';
  if (abstract && name.size() > kMaxUnixAbstractBytes) {
    return Error("abstract socket name too long");
  }
  if (!abstract && name.size() > kMaxUnixPathBytes) return Error("socket path too long");
  UnixAddress a;
  a.addr.sun_family = AF_UNIX;
  std::memcpy(a.addr.sun_path, name.data(), name.size());
  if (abstract) a.addr.sun_path[0] = '\0';
  // A path's length takes in its terminating zero byte (the field was
  // zeroed); an abstract name has none.
  a.len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return a;
}

int ExitCodeAfterLeakCheck(int code) {
#ifdef QV_LEAK_CHECK
  // Does nothing (and finds nothing) when leak detection is off, as it must
  // be where the process runs under ptrace.
  if (__lsan_do_recoverable_leak_check() != 0) return kLeakExitCode;
#endif
  return code;
}

}  // namespace qv::kit

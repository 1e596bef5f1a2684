#include "core/kit/sys.h"

#include <unistd.h>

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

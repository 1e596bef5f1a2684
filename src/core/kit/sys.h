// The thin layer over system calls that the rest of the code shares: an owned
// descriptor, the retry of a call that a signal interrupted, the text of an
// errno value as this program writes it into its messages, and the address
// of a Unix socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/kit/status.h"

namespace qv::kit {

// Owns one file descriptor and closes it on destruction. Move-only; -1 is
// "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from now on.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor, if any, and holds fd from now on. Returns
  // close()'s result (errno tells why it failed), 0 when none was held.
  int reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Calls f() again for as long as it fails with EINTR; returns its last
// result. For calls that report failure as a negative value and errno.
template <class F>
auto RetryOnEintr(F&& f) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// Sleeps while *word holds `expected`, until a FutexWake on it or the
// deadline (steady time). Returns false only when the deadline passed; a
// wake, a changed value or an interruption return true, and the caller
// checks its condition again. Private to the process.
bool FutexWait(const std::atomic<uint32_t>& word, uint32_t expected,
               std::optional<std::chrono::steady_clock::time_point> deadline);
// Wakes every thread sleeping in FutexWait on `word`. Only the address is
// used, so a word whose owner may already be gone can still be named: the
// call then wakes nobody, or someone who checks again and sleeps on.
void FutexWakeAll(const std::atomic<uint32_t>& word);

// The system's text for err, starting lower case unless it starts with an
// acronym: "no such file or directory", "EOF".
std::string ErrnoText(int err);

// "what: <ErrnoText(err)>".
Status ErrnoError(std::string_view what, int err);

// The longest Unix socket addresses, counted as written: a path leaves room
// for its terminating zero byte; an abstract name ("@" and the name) fills
// the whole field, its "@" standing for the leading zero byte.
inline constexpr std::size_t kMaxUnixPathBytes = sizeof(sockaddr_un{}.sun_path) - 1;
inline constexpr std::size_t kMaxUnixAbstractBytes = sizeof(sockaddr_un{}.sun_path);

// The address of a Unix socket, ready for bind, connect or sendto.
struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;  // the bytes of addr that name the socket
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr); }
};

// The address of a Unix socket at a path ("/run/x.sock") or, with a leading
// "@", in the abstract namespace ("@name": a zero byte and then the name, the
// length counting exactly the name's bytes). Fails for an empty name ("empty
// socket address"), a path longer than kMaxUnixPathBytes ("socket path too
// long") and an abstract name longer than kMaxUnixAbstractBytes ("abstract
// socket name too long").
Result<UnixAddress> MakeUnixAddress(std::string_view name);

// The exit code to hand to _exit/_Exit, which skip the leak check that a
// LeakSanitizer build runs at a normal exit. In such a build this runs that
// check now and returns kLeakExitCode when it found leaks (the report goes
// where the sanitizer's options send it), else code. Elsewhere: code.
inline constexpr int kLeakExitCode = 23;
int ExitCodeAfterLeakCheck(int code);

}  // namespace qv::kit

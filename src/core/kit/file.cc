#include "core/kit/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "core/kit/deadline.h"
#include "core/kit/sys.h"

namespace qv::kit {

Status FileRead::Check(std::string_view name) const {
  const std::string n(name);
  if (open_errno != 0) return ErrnoError(n + ": open", open_errno);
  if (read_errno != 0) return ErrnoError(n + ": read", read_errno);
  if (too_large) return Error(n + ": larger than " + BytesText(max_bytes));
  if (timed_out) return Error(n + ": no end of data within " + LimitText(timeout));
  return Status::Ok();
}

FileRead ReadFileBounded(const std::string& path, size_t max_bytes,
                         std::chrono::milliseconds timeout) {
  FileRead f;
  f.max_bytes = max_bytes;
  f.timeout = timeout;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open; a
  // regular file is unaffected.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    f.open_errno = errno;
    return f;
  }
  struct stat st;
  // A pipe's writer may not have written anything yet (a FIFO may not even
  // have a writer yet): wait for data, up to the time limit, instead of
  // taking an empty read for the end. A regular file never waits.
  const bool pipe_like = ::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode);
  const auto deadline = DeadlineAfter(std::chrono::steady_clock::now(), timeout);
  char buf[65536];
  for (;;) {
    if (pipe_like) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        f.timed_out = true;
        break;
      }
      // A FIFO that has never had a writer polls as neither readable nor
      // hung up, so this waits for the writer to come.
      struct pollfd p = {fd.get(), POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r < 0 && errno != EINTR) {
        f.read_errno = errno;
        break;
      }
      if (r <= 0) continue;
    }
    ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof(buf)); });
    if (n < 0) {
      if (pipe_like && errno == EAGAIN) continue;
      f.read_errno = errno;
      break;
    }
    if (n == 0) break;
    if (f.bytes.size() + static_cast<size_t>(n) > max_bytes) {
      f.too_large = true;
      f.bytes.clear();
      break;
    }
    f.bytes.append(buf, static_cast<size_t>(n));
  }
  return f;
}

std::string BytesText(size_t n) {
  if (n != 0 && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n != 0 && n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

std::string LimitText(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace qv::kit

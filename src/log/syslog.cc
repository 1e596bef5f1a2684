/*
 * Delivers log lines to a local syslog socket over one connection that is kept between writes and
 * replaced when a send fails. Dial and Write take the mutex, then call the Locked methods.
 * connectLocked picks the socket and records whether it is a stream; sendLocked reads that flag to
 * decide whether a partial send must be continued.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qv::log {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

kit::UniqueFd dialUnix(int type, const std::string& path, std::chrono::milliseconds send_timeout) {
  Result<kit::UnixAddress> addr = kit::MakeUnixAddress(path);
  if (!addr.ok()) return kit::UniqueFd();
  kit::UniqueFd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // Before connect: a stream listener with a full backlog makes connect
  // wait, and that wait is bounded by the same time-out.
  if (send_timeout.count() > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(send_timeout.count() / 1000);
    // The remainder goes here because tv_usec must stay below one million: 1500 ms becomes 1 s and
    // 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((send_timeout.count() % 1000) * 1000);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  if (kit::RetryOnEintr([&] { return ::connect(fd.get(), addr->get(), addr->len); }) != 0)
    return kit::UniqueFd();
  return fd;
}

}  // namespace

SyslogClient::SyslogClient(int priority, std::string tag, Options opts)
    : priority_(priority), tag_(std::move(tag)), opts_(std::move(opts)) {}

SyslogClient::~SyslogClient() = default;

Result<std::unique_ptr<SyslogClient>> SyslogClient::Dial(int priority, std::string tag,
                                                         Options opts) {
  std::unique_ptr<SyslogClient> c(new SyslogClient(priority, std::move(tag), std::move(opts)));
  // Declared after c, so on the early return the lock is released before the client and its mutex
  // are destroyed.
  kit::MutexLock l(c->mu_);
  if (Status s = c->connectLocked(); !s.ok()) return s;
  return c;
}

Status SyslogClient::connectLocked() {
  // Dropping the old socket first means that a failed reconnect leaves fd_ empty, and the next
  // Write goes straight to connecting.
  fd_.reset();
  // Every path is tried as a datagram socket before any is tried as a stream.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const std::string& path : opts_.paths) {
      kit::UniqueFd fd = dialUnix(type, path, opts_.send_timeout);
      if (fd.valid()) {
        fd_ = std::move(fd);
        stream_ = type == SOCK_STREAM;
        return Status();
      }
    }
  }
  return kit::Error("Unix syslog delivery error");
}

std::string SyslogClient::Frame(int priority, std::chrono::system_clock::time_point now,
                                std::string_view tag, int pid, std::string_view line) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = "<" + std::to_string(priority) + ">" + stamp + " ";
  out += tag;
  out += "[" + std::to_string(pid) + "]: ";
  out += line;
  // The empty check must come first, since back() on an empty view is undefined.
  if (line.empty() || line.back() != '\n') out += '\n';
  return out;
}

Status SyslogClient::sendLocked(std::string_view line) {
  if (!fd_.valid()) return kit::Error("syslog: not connected");
  std::string rec = Frame(priority_, opts_.clock->Wall(), tag_, static_cast<int>(::getpid()), line);
  const int fd = fd_.get();
  size_t done = 0;
  // A stream may accept part of a record: if 25 of 40 bytes go out, the next send starts at offset
  // 25 with 15 left. MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE that
  // could end the process.
  while (done < rec.size()) {
    ssize_t n = kit::RetryOnEintr(
        [&] { return ::send(fd, rec.data() + done, rec.size() - done, MSG_NOSIGNAL); });
    if (n < 0) return kit::Error(std::string("syslog: ") + std::strerror(errno));
    if (!stream_) break;  // a datagram goes whole or not at all
    done += static_cast<size_t>(n);
  }
  return Status();
}

Status SyslogClient::Write(std::string_view line) {
  kit::MutexLock l(mu_);
  if (fd_.valid()) {
    // This error is dropped because the second attempt decides the result; that attempt frames the
    // line again, with a fresh time stamp.
    if (sendLocked(line).ok()) return Status();
  }
  if (Status s = connectLocked(); !s.ok()) return s;
  return sendLocked(line);
}

}  // namespace qv::log

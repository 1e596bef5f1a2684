/*
 * Opens TCP connections and moves bytes over them on non-blocking sockets, with one absolute
 * deadline for the waits of a call. DialTcp splits the address, turns a literal or a looked-up
 * name into socket addresses, and gives them to connectOne in turn until one connects. WriteAll
 * and ReadFull try the system call first and go to waitReady only when it would block. Failures
 * come back as Status texts.
 */
#include "xnet/proxy/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "core/kit/deadline.h"
#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "core/kit/sys.h"
#include "core/kit/task.h"

namespace qv::proxy {
namespace {

// Milliseconds to wait in poll() before the deadline passes; -1 without one.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounding up turns a remaining 0.3 ms into 1 ms; rounding down would give 0 and make waitReady
  // spin until the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until fd is ready for events or the deadline passes (false).
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int t = pollTimeout(deadline);
    int r = ::poll(&p, 1, t);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    // One poll lasts at most 1,000,000 ms, so a zero result may come before the deadline. With
    // 1,800 s left, the first poll ends after 1,000 s and the next waits for the remaining 800 s.
    if (r == 0 && deadline != Clock::time_point::max() && Clock::now() < deadline) continue;
    // A poll error other than EINTR counts as ready, so the caller's next system call gets to
    // report what is wrong with the socket.
    return r != 0;
  }
}

// The value max() marks "no deadline"; pollTimeout and resolve test for exactly that value.
Clock::time_point deadlineOf(const Context* ctx) {
  return ctx ? ctx->deadline : Clock::time_point::max();
}

// Shared by resolve and its helper task through a shared_ptr, so a helper that finishes after the
// caller has given up still writes to live memory.
struct Resolved {
  kit::Mutex mu;
  std::vector<sockaddr_storage> addrs GUARDED_BY(mu);
  std::vector<socklen_t> lens GUARDED_BY(mu);
  int err GUARDED_BY(mu) = 0;
  kit::Signal done;
};

// Resolves host on a helper task so that a slow resolver cannot hold the
// caller past its deadline; the helper finishes on its own if abandoned.
qv::Status resolve(const std::string& host, const std::string& port, int family,
                   Clock::time_point deadline, std::vector<sockaddr_storage>* addrs,
                   std::vector<socklen_t>* lens) {
  auto state = std::make_shared<Resolved>();
  // Host and port are captured by copy because the task may outlive the caller's strings.
  auto run = [state, host, port, family] {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    {
      kit::MutexLock l(state->mu);
      state->err = rc;
      for (addrinfo* a = res; rc == 0 && a; a = a->ai_next) {
        sockaddr_storage ss{};
        std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
        state->addrs.push_back(ss);
        state->lens.push_back(a->ai_addrlen);
      }
    }
    if (res) ::freeaddrinfo(res);
    // Fired only after the results are stored and the lock is released, so a woken caller finds
    // them complete.
    state->done.Fire();
  };
  kit::Task::Start("resolver", run).Detach();
  bool ok = deadline == Clock::time_point::max() ? (state->done.Wait(), true)
                                                 : state->done.WaitUntil(deadline);
  if (!ok) return kit::Error("dial tcp: lookup " + host + ": i/o timeout");
  kit::MutexLock l(state->mu);
  // A lookup that succeeds without addresses is also an error, so an ok status means that at least
  // one address was filled in.
  if (state->err != 0 || state->addrs.empty()) {
    std::string why = (state->err == EAI_NONAME || state->err == EAI_NODATA || state->err == 0)
                          ? "no such host"
                          : ::gai_strerror(state->err);
    return kit::Error("dial tcp: lookup " + host + ": " + why);
  }
  *addrs = state->addrs;
  *lens = state->lens;
  return {};
}

// Any family but AF_INET is read as IPv6, so pass only those two. IPv6 gets brackets, as in
// "[::1]:443", to keep its colons apart from the port's.
std::string addrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
}

qv::Result<Conn> connectOne(const std::string& network, const sockaddr_storage& ss, socklen_t len,
                            Clock::time_point deadline, std::chrono::nanoseconds keep_alive) {
  std::string prefix = "dial " + network + " " + addrText(ss) + ": ";
  // The non-blocking flag lets connect return at once, so that waitReady can apply the deadline;
  // later reads and writes depend on it too.
  Conn c(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!c.valid()) return kit::ErrnoError(prefix + "socket", errno);
  int one = 1;
  ::setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keep_alive.count() > 0) {
    // The socket options take whole seconds, so 22.5 s becomes 23 s.
    int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(keep_alive).count());
    if (secs < 1) secs = 1;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(c.fd(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  int rc = kit::RetryOnEintr(
      [&] { return ::connect(c.fd(), reinterpret_cast<const sockaddr*>(&ss), len); });
  if (rc < 0 && errno != EINPROGRESS) return kit::ErrnoError(prefix + "connect", errno);
  if (rc < 0) {
    if (!waitReady(c.fd(), POLLOUT, deadline)) return kit::Error(prefix + "i/o timeout");
    // Writable means only that the attempt has ended. SO_ERROR tells whether it succeeded, and a
    // refused connection shows up here.
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(c.fd(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return kit::ErrnoError(prefix + "connect", err);
  }
  return c;
}

}  // namespace

qv::Status WriteAll(Conn& c, std::string_view data, const Context* ctx) {
  auto deadline = deadlineOf(ctx);
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which by default would end the process.
    ssize_t n =
        kit::RetryOnEintr([&] { return ::send(c.fd(), data.data(), data.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      // A send may take only part of the data, so the loop goes on with the rest. On failure the
      // caller is not told how much had gone out.
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitReady(c.fd(), POLLOUT, deadline)) return kit::Error("i/o timeout");
      continue;
    }
    return kit::ErrnoError("write", n < 0 ? errno : EPIPE);
  }
  return {};
}

qv::Status ReadFull(Conn& c, size_t n, std::string* out, const Context* ctx) {
  auto deadline = deadlineOf(ctx);
  // The buffer gets its full size up front so recv can write into it; each failure path cuts it
  // back to the bytes that arrived.
  out->assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = kit::RetryOnEintr([&] { return ::recv(c.fd(), out->data() + got, n - got, 0); });
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      out->resize(got);
      // If the peer closes after 3 of 10 bytes the error is "unexpected EOF"; a close before the
      // first byte is a plain "EOF".
      return kit::Error(got == 0 ? "EOF" : "unexpected EOF");
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitReady(c.fd(), POLLIN, deadline)) {
        out->resize(got);
        return kit::Error("i/o timeout");
      }
      continue;
    }
    out->resize(got);
    return kit::ErrnoError("read", errno);
  }
  return {};
}

// Takes "[::1]:443" apart into "::1" and "443". The outputs are set only on success, and an empty
// port, as in "host:", is accepted here.
qv::Status SplitHostPort(std::string_view hp, std::string* host, std::string* port) {
  auto fail = [&](const char* why) {
    return kit::Error("address " + std::string(hp) + ": " + why);
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view h;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The closing bracket must stand right before the last colon. "[::1]:80:90" fails with too
    // many colons, "[::1]80:90" with a missing port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    h = hp.substr(1, end - 1);
    if (h.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (hp.substr(end + 1).find(']') != std::string_view::npos)
      return fail("unexpected ']' in address");
  } else {
    h = hp.substr(0, i);
    // An IPv6 address must come in brackets: "::1:80" would leave the host "::1", where the port's
    // colon is ambiguous.
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (hp.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (hp.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  *host = std::string(h);
  *port = std::string(hp.substr(i + 1));
  return {};
}

// Expects an IPv6 host without brackets and adds them, so that SplitHostPort can undo the join.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

qv::Result<Conn> DialTcp(const Context* ctx, std::string_view network, std::string_view address,
                         std::chrono::nanoseconds connect_timeout,
                         std::chrono::nanoseconds keep_alive) {
  std::string net(network);
  int family = AF_UNSPEC;
  if (net == "tcp4")
    family = AF_INET;
  else if (net == "tcp6")
    family = AF_INET6;
  else if (net != "tcp")
    return kit::Error("dial " + net + " " + std::string(address) + ": unknown network " + net);
  std::string host, port;
  if (auto s = SplitHostPort(address, &host, &port); !s.ok()) {
    return kit::Error("dial " + net + " " + std::string(address) + ": " + s.message());
  }
  auto deadline = deadlineOf(ctx);
  // The earlier of the context's deadline and the connect limit wins, and it covers the lookup and
  // all attempts together. A limit of zero or less adds no bound.
  if (connect_timeout.count() > 0) {
    auto lim = kit::DeadlineAfter(Clock::now(), connect_timeout);
    if (lim < deadline) deadline = lim;
  }
  char* end = nullptr;
  long pn = std::strtol(port.c_str(), &end, 10);
  // Only numbers pass, not service names such as "http". The empty port needs its own test, since
  // strtol then leaves end at the terminator, just as after a full number.
  if (port.empty() || *end != '\0' || pn < 0 || pn > 65535) {
    return kit::Error("dial " + net + " " + std::string(address) + ": unknown port");
  }
  std::vector<sockaddr_storage> addrs;
  std::vector<socklen_t> lens;
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // A literal address skips the resolver, but only if its family fits the network; an IPv4 literal
  // under "tcp6" goes on to resolve.
  if (family != AF_INET6 && ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(pn));
    addrs.push_back(ss);
    lens.push_back(sizeof(sockaddr_in));
  } else if (family != AF_INET && ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(pn));
    addrs.push_back(ss);
    lens.push_back(sizeof(sockaddr_in6));
  } else {
    if (auto s = resolve(host, port, family, deadline, &addrs, &lens); !s.ok()) return s;
  }
  qv::Status first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    auto r = connectOne(net, addrs[i], lens[i], deadline, keep_alive);
    if (r.ok()) return r;
    // The first failure is the one reported, even if later addresses fail differently. At least
    // one address is present here, so first holds an error whenever the loop ends without a
    // connection.
    if (first.ok()) first = r.status();
    // If the first address uses up the whole limit, the others are not tried.
    if (Clock::now() >= deadline) break;
  }
  return first;
}

}  // namespace qv::proxy

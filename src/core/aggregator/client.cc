/*
 * Sends byte buffers to the aggregator over UDP or a Unix stream socket, or collects them in
 * memory. NewClient chooses the transport, and callers then work through the Client interface. A
 * UDP client is resolved and bound when made, so setup errors surface there; a Unix client
 * connects inside Write, so they surface in the WriteResult. The Unix client guards its state with
 * its own mutex, while in-memory clients share one locked buffer.
 */
#include "core/aggregator/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/kit/sys.h"

namespace qv::aggregator {
namespace {

using kit::RetryOnEintr;
using kit::UniqueFd;

// Errors here carry the system's text as it is ("Connection refused"),
// not the lower-cased kit::ErrnoText of the other subsystems.

// ---- UDP ----------------------------------------------------------------

class UdpClient final : public Client {
 public:
  UdpClient(UniqueFd fd, sockaddr_storage dst, socklen_t dst_len, std::string addr)
      : fd_(std::move(fd)), dst_(dst), dst_len_(dst_len), addr_(std::move(addr)) {}

  std::string Addr() const override { return addr_; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Status Close() override {
    if (fd_.reset() != 0) return kit::Error("close udp " + addr_ + ": " + std::strerror(errno));
    return Status::Ok();
  }
  // Needs no loop for a remainder, because a datagram is sent whole or the call fails, for
  // instance when it is too large. The socket is not connected, so success does not show that a
  // peer received it.
  WriteResult Write(std::span<const std::uint8_t> bytes) override {
    if (!fd_.valid()) return {0, kit::Error("write udp " + addr_ + ": use of closed socket")};
    ssize_t n = RetryOnEintr([&] {
      return ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&dst_), dst_len_);
    });
    if (n >= 0) return {n, Status::Ok()};
    return {0, kit::Error("write udp " + addr_ + ": " + std::strerror(errno))};
  }

 private:
  UniqueFd fd_;
  sockaddr_storage dst_;
  socklen_t dst_len_;
  std::string addr_;
};

// Splits "host:port" or "[host]:port".
bool splitHostPort(std::string_view address, std::string& host, std::string& port) {
  // For "[::1]:53" close is 4, so the host is the three characters from index 1 and the port
  // starts at index 6.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    host = std::string(address.substr(1, close - 1));
    port = std::string(address.substr(close + 2));
    return true;
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  // Splitting "::1" at its last colon gives host ":" and port "1"; the colon left in the host
  // reveals this. host is already assigned by then, so it means nothing after a false return.
  if (host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
  port = std::string(address.substr(colon + 1));
  return true;
}

std::string printable(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

// ---- Unix stream ----------------------------------------------------------

constexpr const char* kClosedAddr = "(closed)";

// Has three states: a path without a connection, a path with one, and closed with neither. A valid
// conn_ therefore implies that dst_ is set, which Write relies on for its error text. Reset and a
// failed send lead back to the first state; Close is final.
class UnixStreamClient final : public Client {
 public:
  explicit UnixStreamClient(std::string path) : dst_(std::move(path)) {}

  std::string Addr() const override {
    kit::MutexLock l(mu_);
    return dst_ ? *dst_ : kClosedAddr;
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {
    kit::MutexLock l(mu_);
    conn_.reset();
  }
  Status Close() override {
    kit::MutexLock l(mu_);
    conn_.reset();  // its error is of no use to anyone
    dst_.reset();
    return Status::Ok();
  }

  // Makes one attempt: a failed send is reported, not repeated, and the next call reconnects. An
  // empty span still connects if needed, then returns 0 without an error.
  WriteResult Write(std::span<const std::uint8_t> bytes) override {
    kit::MutexLock l(mu_);
    if (!conn_.valid()) {
      if (!dst_) return {0, kit::Error("UnixClient.Write: closed")};
      Status cause;
      int cause_errno = 0;
      conn_ = connectLocked(cause, cause_errno);
      if (!conn_.valid()) {
        return {0, kit::Error("UnixClient.Write: cannot connect"), cause, cause_errno};
      }
    }
    const int fd = conn_.get();
    std::size_t done = 0;
    Status err;
    // A stream socket may take only part of the data, so each round resumes at done. If 100 of 300
    // bytes went out and the next send fails, n is 100 alongside the error.
    while (done < bytes.size()) {
      // MSG_NOSIGNAL: a vanished peer is an error value, not a SIGPIPE.
      ssize_t n = RetryOnEintr(
          [&] { return ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL); });
      if (n < 0) {
        err = kit::Error("write unix " + *dst_ + ": " + std::strerror(errno));
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (!err.ok() || (done == 0 && !bytes.empty())) {
      // The peer may hold the first part of a message. Dropping the connection ends that stream,
      // so the next Write does not continue in the middle of it.
      conn_.reset();
      if (err.ok()) {
        err = kit::Error("UnixClient.Write: Write returned with nr=" + std::to_string(done) +
                         " for write len=" + std::to_string(bytes.size()));
      }
    }
    return {static_cast<std::int64_t>(done), err};
  }

 private:
  // The connection, or none and the reason in `cause` (its errno in
  // `cause_errno`, 0 when the reason is not a system error).
  UniqueFd connectLocked(Status& cause, int& cause_errno) REQUIRES(mu_) {
    Result<kit::UnixAddress> sa = kit::MakeUnixAddress(*dst_);
    if (!sa.ok()) {
      cause = sa.status().Wrap("connect");
      return UniqueFd();
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      // Saved at once, because building the text below could change errno.
      cause_errno = errno;
      cause = kit::Error(std::string("socket: ") + std::strerror(cause_errno));
      return UniqueFd();
    }
    if (RetryOnEintr([&] { return ::connect(fd.get(), sa->get(), sa->len); }) != 0) {
      cause_errno = errno;
      cause = kit::Error(std::string("connect: ") + std::strerror(cause_errno));
      return UniqueFd();
    }
    return fd;
  }

  mutable kit::Mutex mu_;  // serialises Write, Reset and Close; held across connect and write
  std::optional<std::string> dst_ GUARDED_BY(mu_);  // absent after Close
  UniqueFd conn_ GUARDED_BY(mu_);                   // absent until the first Write
};

// ---- In-memory sink -------------------------------------------------------

struct Capture {
  kit::Mutex mu;
  std::string bytes GUARDED_BY(mu);
};

// Never deleted, so code that runs during static destruction can still use the buffer.
Capture& capture() {
  static Capture* c = new Capture;  // lives until exit
  return *c;
}

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Status Close() override { return Status::Ok(); }
  WriteResult Write(std::span<const std::uint8_t> bytes) override {
    auto& c = capture();
    kit::MutexLock l(c.mu);
    c.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!bytes.empty() && bytes.back() != '\n') c.bytes.push_back('\n');
    // Trims from the front once the line feed is in: with 1048570 bytes held, a write of 10 makes
    // 1048581 and drops the oldest 5. The cut may fall inside a line.
    if (c.bytes.size() > kDummyCaptureLimit) c.bytes.erase(0, c.bytes.size() - kDummyCaptureLimit);
    return {static_cast<std::int64_t>(bytes.size()), Status::Ok()};
  }
};

}  // namespace

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  int family = AF_UNSPEC;
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  const std::string what = "dial " + std::string(network) + " " + std::string(address);

  std::string host, port;
  if (!splitHostPort(address, host, port)) return kit::Error(what + ": missing or malformed port");

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":8125", is passed as null, which getaddrinfo without AI_PASSIVE resolves
  // to the loopback address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return kit::Error(what + ": " + ::gai_strerror(rc));
  // Like the peer's own tools, an IPv4 address is preferred when the name has both.
  const addrinfo* pick = nullptr;
  // The first usable address is kept as a fallback, but an IPv4 one ends the search: for a name
  // listed as IPv6 then IPv4, "udp" picks the second.
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && family != AF_INET6) {
      pick = ai;
      break;
    }
    if (!pick && (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)) pick = ai;
  }
  if (!pick) {
    ::freeaddrinfo(res);
    return kit::Error(what + ": no suitable address found");
  }
  sockaddr_storage dst{};
  // ai_addr belongs to the result list, so the address is copied out before freeaddrinfo.
  std::memcpy(&dst, pick->ai_addr, pick->ai_addrlen);
  const socklen_t dst_len = pick->ai_addrlen;
  ::freeaddrinfo(res);

  UniqueFd fd(::socket(dst.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return kit::Error("listen " + std::string(network) + " :0: " + std::strerror(errno));
  // Bind every local address on an ephemeral port.
  sockaddr_storage local{};
  // The other fields stay zero, meaning the wildcard address and port 0, which asks the kernel to
  // choose a port.
  local.ss_family = dst.ss_family;
  socklen_t local_len = dst.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), local_len) != 0)
    return kit::Error("listen " + std::string(network) + " :0: " + std::strerror(errno));

  // Addr() will show the numeric address picked here, not the host name that was asked for.
  return std::unique_ptr<Client>(new UdpClient(std::move(fd), dst, dst_len, printable(dst)));
}

std::unique_ptr<Client> UnixClient(std::string_view path) {
  return std::make_unique<UnixStreamClient>(std::string(path));
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  // Checked before the network name, so even an unsupported one gives the sink here. Clearing the
  // shared buffer also discards what earlier in-memory clients wrote.
  if (address == kDummyAddress) {
    auto& c = capture();
    kit::MutexLock l(c.mu);
    c.bytes.clear();
    return std::unique_ptr<Client>(new DummyClient);
  }
  if (network == "udp" || network == "udp4" || network == "udp6")
    return UDPClient(network, address);
  if (network == "unix") return UnixClient(address);
  if (network == "auto") {
    if (!address.empty() && address.front() == '/') return UnixClient(address);
    return UDPClient("udp", address);
  }
  throw std::invalid_argument("unsupported network type: " + std::string(network));
}

// Returns a copy made under the lock, so later writes do not alter it.
std::string DummyCaptured() {
  auto& c = capture();
  kit::MutexLock l(c.mu);
  return c.bytes;
}

}  // namespace qv::aggregator

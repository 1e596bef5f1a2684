// The SOCKS5 dialer's handling of the proxy's replies (method choice,
// authentication verdict, connect reply and its bound address), read from
// an in-memory proxy (one end of a socket pair) that has written the input
// and closed its side. The first byte chooses the dialer's credentials
// (bit 0) and the destination's form (bits 1-2: name, IPv4, IPv6).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fuzz_util.h"
#include "xnet/proxy/proxy.h"
#include "xnet/proxy/socks5.h"

using namespace qv;

namespace {

// Hands out the prepared end of the socket pair as "the connection to the
// proxy".
class PairDialer : public proxy::Dialer {
 public:
  explicit PairDialer(int fd) : fd_(fd) {}
  Result<proxy::Conn> DialContext(const proxy::Context*, std::string_view,
                                  std::string_view) override {
    if (fd_ < 0) return kit::Error("dialed twice");
    return proxy::Conn(std::exchange(fd_, -1));
  }
  ~PairDialer() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (64 << 10)) return 0;
  const uint8_t mode = data[0];
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  int room = 1 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  size_t off = 1;
  while (off < size) {
    ssize_t w = ::write(fds[1], data + off, size - off);
    if (w <= 0) fuzz::Fail("the proxy could not write the input");
    off += static_cast<size_t>(w);
  }
  ::shutdown(fds[1], SHUT_WR);

  static const char* const kDest[] = {"db.example.com:443", "127.0.0.1:80", "[::1]:8080",
                                      "db.example.com:443"};
  const bool creds = mode & 1;
  auto dialer =
      std::make_shared<proxy::socks5>(creds ? "user" : "", creds ? "secret" : "", "tcp",
                                      "127.0.0.1:1080", std::make_shared<PairDialer>(fds[0]));
  // A deadline only as a safety net: the proxy's side is closed, so every
  // read ends at once.
  proxy::Context ctx{proxy::Clock::now() + std::chrono::seconds(10)};
  auto conn = dialer->DialContext(&ctx, "tcp", kDest[(mode >> 1) & 3]);
  if (conn.ok()) {
    fuzz::Check(conn->valid(), "a successful dial without a connection");
    // A tunnel is only open after a reply that says so.
    fuzz::Check(size >= 1 + 2 + 4 + 2 && data[1] == 5, "a tunnel without a full reply");
  }
  ::close(fds[1]);
  return 0;
}

// The transport's answer path: status line, headers, informational answers,
// chunked and length-bounded bodies and gzip, read by the real exchange from
// an in-memory peer (one end of a socket pair) that has written the input
// and closed its side. The first byte chooses the request: bit 0 HEAD, bit 1
// an explicit Accept-Encoding (so a gzip answer is not decoded).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "xnet/exchange.h"
#include "xnet/net.h"

using namespace qv;
using namespace qv::xnet::internal;

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (128 << 10)) return 0;  // the peer's bytes must fit the socket buffer
  const uint8_t mode = data[0];
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int room = 1 << 20;
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (!writeAll(fds[1], data + 1, size - 1)) fuzz::Fail("the peer could not write the input");
  ::shutdown(fds[1], SHUT_WR);

  xnet::HttpRequest req;
  req.method = (mode & 1) ? "HEAD" : "GET";
  req.url = "http://127.0.0.1:8080/v1/config?x=1";
  if (mode & 2) req.headers.push_back({"Accept-Encoding", "identity"});
  proxy::Url u;
  if (!CheckRequest(req, &u).ok()) fuzz::Fail("the fixed request is refused");
  Wire w = BuildWire(req, u, nullptr);

  Outcome out;
  {
    Connection c;
    boost::system::error_code ec;
    c.sock.assign(asio::ip::tcp::v4(), fds[0], ec);
    if (ec) fuzz::Fail("cannot adopt the socket", ec.message());
    // No deadline: the peer's side is closed, so every read ends.
    Exchange(c, w, Clock::time_point::max(), std::chrono::seconds(10), &out);
  }
  ::close(fds[1]);

  const xnet::HttpResponse& r = out.resp;
  fuzz::Check(r.body.size() <= xnet::kMaxBodyBytes, "the body passed its bound");
  if (out.status.ok()) {
    fuzz::Check(r.status_code >= 0 && r.status_code <= 999 &&
                    !(r.status_code >= 100 && r.status_code < 200),
                "an informational or out-of-range code taken as the answer", r.status);
    if (w.head) fuzz::Check(r.body.empty(), "a HEAD answer with a body");
  } else {
    fuzz::Check(!out.keep, "a failed exchange keeps its connection");
  }
  // A body whose framing was intact leaves the connection reusable even
  // when its gzip coding is broken; without decoding, a kept connection
  // means the body arrived whole.
  if (out.keep && (mode & 2))
    fuzz::Check(r.body_status.ok(), "a connection kept after a broken body");
  return 0;
}

// Connected stream sockets and the deadline-bounded byte I/O that the
// dialers use. A Conn owns one connected, non-blocking socket descriptor and
// closes it on destruction; the HTTP transport adopts it after dialing.
//
// A Context is the cancellation context of one dial: the point in time after
// which every wait gives up with "i/o timeout". No context means no limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/kit/status.h"
#include "core/kit/sys.h"

namespace qv::proxy {

using Clock = std::chrono::steady_clock;

struct Context {
  Clock::time_point deadline = Clock::time_point::max();
};

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }
  // Hands the descriptor to the caller, who closes it from now on.
  int Release() { return fd_.release(); }
  void Close() { fd_.reset(); }

 private:
  kit::UniqueFd fd_;
};

// Writes all of data, waiting for room until ctx's deadline.
qv::Status WriteAll(Conn& c, std::string_view data, const Context* ctx);
// Reads exactly n bytes into out (replacing its contents). A peer that
// closes before the first byte gives "EOF", after some bytes "unexpected EOF".
qv::Status ReadFull(Conn& c, size_t n, std::string* out, const Context* ctx);

// Connects a TCP socket to address ("host:port"; a name is resolved first)
// within connect_timeout (zero: no limit of its own) and ctx's deadline.
// keep_alive > 0 turns TCP keep-alive on with that period. Errors read like
// "dial tcp 127.0.0.1:1: connect: connection refused".
qv::Result<Conn> DialTcp(const Context* ctx, std::string_view network, std::string_view address,
                         std::chrono::nanoseconds connect_timeout,
                         std::chrono::nanoseconds keep_alive);

// Splits "host:port", "[v6]:port"; errors as "address X: missing port in address".
qv::Status SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// Joins host and port, bracketing hosts that contain ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qv::proxy

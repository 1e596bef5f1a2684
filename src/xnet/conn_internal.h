// One pooled connection of the transport and the way every operation on it
// runs; shared by the transport's sources, not for use outside src/xnet/.
//
// Every operation on a connection runs on the calling thread: it is started
// asynchronously on the connection's own io_context, which is then run until
// the operation completes or its deadline passes; a late operation is
// abandoned by closing the socket. So no request outlives its limits, and a
// connection is only ever touched by the one request that holds it (the pool
// hands it over under the pool lock).
#pragma once

#include <poll.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>

#include "core/kit/deadline.h"
#include "xnet/net.h"

namespace qv::xnet::internal {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using Tcp = asio::ip::tcp::socket;
using Tls1 = ssl::stream<Tcp&>;   // TLS to the target, or to an HTTPS proxy
using Tls2 = ssl::stream<Tls1&>;  // TLS to the target inside TLS to an HTTPS proxy

// The earlier of a and d from now.
inline Clock::time_point Earlier(Clock::time_point a, std::chrono::nanoseconds d) {
  return std::min(a, kit::DeadlineAfter(Clock::now(), d));
}

// One kept-alive connection: the socket, its TLS layers and the bytes read
// ahead. Owned by one request at a time or by the pool.
struct Connection {
  asio::io_context ioc{1};
  Tcp sock{ioc};
  std::unique_ptr<Tls1> tls1;
  std::unique_ptr<Tls2> tls2;
  beast::flat_buffer buf{kMaxReadAheadBytes};
  Clock::time_point idle_since;

  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls2) return f(*tls2);
    if (tls1) return f(*tls1);
    return f(sock);
  }

  // Closes the socket and lets any pending operation finish as aborted.
  void Abort() {
    boost::system::error_code ig;
    sock.shutdown(asio::socket_base::shutdown_both, ig);
    sock.close(ig);
    ioc.restart();
    ioc.run();
  }

  // A pooled connection is usable only when nothing arrived while it was
  // idle: readable means the peer closed it or sent something unasked.
  bool LooksAlive() {
    if (!sock.is_open() || buf.size() != 0) return false;
    pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// Runs an operation started by start(handler) until it completes (true) or
// the deadline passes (false). A late operation is abandoned at once: the
// socket is closed and the operation finishes as aborted before this
// returns, so nothing it refers to is used after the caller's scope ends.
// When n is given, it receives the byte count the operation reports.
template <class Start>
bool RunUntil(Connection& c, Clock::time_point deadline, boost::system::error_code* ec,
              Start&& start, size_t* n = nullptr) {
  bool done = false;
  start([&done, ec, n](const boost::system::error_code& e, auto&&... rest) {
    *ec = e;
    if constexpr (sizeof...(rest) == 1) {
      if (n) ((*n = static_cast<size_t>(rest)), ...);
    }
    done = true;
  });
  c.ioc.restart();
  if (deadline == Clock::time_point::max()) {
    c.ioc.run();
  } else {
    // The deadline is a timer on the connection's loop, so the thread
    // sleeps once until the operation or the deadline, whichever is first.
    // (The loop's own timed waits end at least every second, which would
    // wake a task each second for as long as a request hangs.)
    bool late = false;
    asio::steady_timer timer(c.ioc, deadline);
    timer.async_wait([&late](const boost::system::error_code& e) {
      if (!e) late = true;
    });
    while (!done && !late && c.ioc.run_one() > 0) {
    }
    // The timer's wait finishes (as cancelled, unless it fired) before
    // `late` goes out of scope; an operation completing meanwhile counts.
    timer.cancel();
    c.ioc.restart();
    c.ioc.poll();
  }
  if (done) return true;
  c.Abort();
  return false;
}

}  // namespace qv::xnet::internal

// TLS set-up of the transport's connections; not for use outside src/xnet/.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/kit/status.h"
#include "xnet/conn_internal.h"
#include "xnet/internal.h"

namespace qv::xnet::internal {

// A client context trusting t's roots (or the operating system's), TLS 1.2
// at least. Null with *st "invalid PEM" when roots of our own hold no
// certificate.
std::shared_ptr<ssl::context> MakeTlsContext(const TlsConfig& t, Status* st);

// Starts TLS to host on c: on the socket, or inside the TLS to an HTTPS
// proxy when inner. Verifies the chain and the host name (or IP) unless
// skip_verify. The handshake gets `limit`, bounded by the deadline.
Status Handshake(Connection& c, ssl::context& ctx, const std::string& host, bool skip_verify,
                 Clock::time_point deadline, std::chrono::nanoseconds limit, bool inner);

}  // namespace qv::xnet::internal

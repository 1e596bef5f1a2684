// Transports to the aggregator peer.
//
//   auto c = aggregator::NewClient("auto", uri);   // "/path" = Unix stream, else UDP
//   auto [n, err] = (*c)->Write(frame);
//
// Three implementations: a UDP datagram client (one Write = one datagram), a
// Unix stream-socket client that connects lazily on Write and reconnects
// after a failure or Reset(), and an in-memory sink for tests (address
// "STA_test_dummy"). No transport logs anything; errors go to the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/kit/mutex.h"
#include "core/kit/status.h"

namespace qv::aggregator {

// The outcome of one Write: the bytes written and an error (ok when none).
// When a Unix-socket client could not connect, err is the fixed
// "UnixClient.Write: cannot connect" and cause says why, for an operator:
// "connect: No such file or directory", and cause_errno the system's error
// number behind it (0 when there is none), so that a caller can tell a
// socket that refuses this user (EACCES) from one that is not there.
struct WriteResult {
  std::int64_t n = 0;
  Status err;
  Status cause;
  int cause_errno = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // The destination in printable form, for log lines.
  virtual std::string Addr() const = 0;
  virtual Status Close() = 0;
  // True when every Write is delivered as one separate message.
  virtual bool IsPacketOriented() const = 0;
  // Forgets any connection state so that the next Write starts afresh.
  virtual void Reset() = 0;
  virtual WriteResult Write(std::span<const std::uint8_t> bytes) = 0;
  WriteResult Write(std::string_view text) {
    return Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                               text.size()));
  }
};

// The address that selects the in-memory sink, whatever the network.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// network: "auto" (an address starting with "/" is a Unix socket path,
// anything else a UDP host:port), "udp", "udp4", "udp6" or "unix". Any other
// network is a programming error (std::invalid_argument, "unsupported
// network type: <name>").
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// Opens an unconnected datagram socket on an ephemeral local port and
// resolves host:port once, now ("[v6addr]:port" for IPv6 literals).
Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

// Records the socket path; nothing is connected and nothing can fail here.
std::unique_ptr<Client> UnixClient(std::string_view path);

// Everything written to in-memory sinks since the last one was made (each
// write followed by a line feed unless it ended in one). Bounded: the oldest
// bytes are dropped beyond kDummyCaptureLimit.
inline constexpr std::size_t kDummyCaptureLimit = 1 << 20;
std::string DummyCaptured();

}  // namespace qv::aggregator

/*
 * Opens a tunnel through a SOCKS5 proxy on a connection obtained from the forward dialer.
 * DialContext runs the handshake in a fixed order: greeting, authentication if the proxy picks it,
 * CONNECT request, CONNECT reply. The steps share one Conn and one Context, so a single deadline
 * covers the whole exchange. They read exact byte counts, because a byte too many would belong to
 * the tunnel and a byte too few would be taken for tunnel data. A failed step ends the dial, and
 * the connection is closed with it.
 */
#include "xnet/proxy/socks5.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace qv::proxy {
namespace {

constexpr uint8_t kVersion5 = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;
// Appears only in the proxy's answer, when it accepts none of the offered methods; greet turns it
// into an error.
constexpr uint8_t kAuthNoAcceptable = 255;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

// An empty text means success, which is what readConnectReply tests for. Codes without an entry
// still give a text, so an unfamiliar code counts as a failure.
const char* replyReason(uint8_t code) {
  switch (code) {
    case 0:
      return "";
    case 1:
      return "general failure";
    case 2:
      return "connection forbidden";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// Where the tunnel goes: the name (or address) and port that the proxy is
// asked to connect to.
struct Destination {
  std::string host;
  // Wider than a port needs, so that an oversized number can be parsed and then refused by range.
  long port = 0;
};

qv::Result<Destination> parseDestination(std::string_view address) {
  Destination d;
  std::string port_text;
  if (auto s = SplitHostPort(address, &d.host, &port_text); !s.ok()) return s;
  // The limit of 18 digits decides which error the user sees: "70000" is reported as out of range,
  // while a port of 19 digits is reported as a parse failure.
  if (!ParsePortNumber(port_text, 18, &d.port)) {
    return kit::Error("proxy: failed to parse port number: " + port_text);
  }
  if (d.port < 1 || d.port > 0xffff) {
    return kit::Error("proxy: port number out of range: " + port_text);
  }
  return d;
}

// Step 1, the greeting: offers no authentication, and user/password too
// when there are credentials that fit their one-byte lengths. Returns the
// method the proxy chose.
qv::Result<uint8_t> greet(Conn& conn, const Context* ctx, const std::string& at,
                          bool offer_user_pass) {
  std::string buf;
  buf.push_back(static_cast<char>(kVersion5));
  // The byte after the version counts the methods that follow, so the greeting is 05 02 00 02 with
  // credentials and 05 01 00 without. The count and the list must change together, or the proxy
  // misreads where the greeting ends.
  if (offer_user_pass) {
    buf.push_back(2);
    buf.push_back(static_cast<char>(kAuthNone));
    buf.push_back(static_cast<char>(kAuthUserPass));
  } else {
    buf.push_back(1);
    buf.push_back(static_cast<char>(kAuthNone));
  }
  if (auto s = WriteAll(conn, buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to write greeting to " + at + ": " + s.message());
  }
  // ReadFull replaces the contents of buf, so from here on it holds the two-byte answer: version,
  // then chosen method.
  if (auto s = ReadFull(conn, 2, &buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to read greeting from " + at + ": " + s.message());
  }
  if (static_cast<uint8_t>(buf[0]) != kVersion5) {
    return kit::Error("proxy: " + at + " has unexpected version " +
                      std::to_string(static_cast<uint8_t>(buf[0])));
  }
  const uint8_t method = static_cast<uint8_t>(buf[1]);
  if (method == kAuthNoAcceptable) return kit::Error("proxy: " + at + " requires authentication");
  return method;
}

// Step 2, when the proxy chose it: user and password (RFC 1929).
qv::Status authenticate(Conn& conn, const Context* ctx, const std::string& at,
                        const std::string& user, const std::string& password) {
  std::string buf;
  // Both strings follow a one-byte length. User "bob" with password "pw" is sent as 01 03 "bob" 02
  // "pw", and an empty password as a single 00.
  buf.push_back(static_cast<char>(kUserPassVersion));
  buf.push_back(static_cast<char>(static_cast<uint8_t>(user.size())));
  buf += user;
  buf.push_back(static_cast<char>(static_cast<uint8_t>(password.size())));
  buf += password;
  if (auto s = WriteAll(conn, buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to write authentication request to " + at + ": " +
                      s.message());
  }
  if (auto s = ReadFull(conn, 2, &buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to read authentication reply from " + at + ": " + s.message());
  }
  // The second byte is the status; zero alone means accepted.
  if (buf[1] != 0) return kit::Error("proxy: " + at + " rejected username/password");
  return {};
}

// Step 3, the CONNECT request: an IPv4 address (also an IPv4-mapped IPv6
// one), an IPv6 address or a name of at most 255 bytes for the proxy to
// resolve, then the port, big-endian.
qv::Status requestConnect(Conn& conn, const Context* ctx, const std::string& at,
                          const Destination& to) {
  std::string buf;
  buf.reserve(6 + to.host.size());
  buf.push_back(static_cast<char>(kVersion5));
  buf.push_back(static_cast<char>(kCmdConnect));
  // The reserved byte of the request, which the protocol wants to be zero.
  buf.push_back(0);
  IP ip;
  if (ParseIP(to.host, &ip)) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kMapped, 12) == 0) {
      buf.push_back(static_cast<char>(kAddrIPv4));
      buf.append(reinterpret_cast<const char*>(ip.data() + 12), 4);
    } else {
      buf.push_back(static_cast<char>(kAddrIPv6));
      buf.append(reinterpret_cast<const char*>(ip.data()), 16);
    }
  } else {
    // The length has to fit one byte; a longer name would be sent with a wrapped length, and the
    // proxy would read the rest of it as the port. The check comes before the write, so no part of
    // the request has gone out.
    if (to.host.size() > 255) return kit::Error("proxy: destination hostname too long: " + to.host);
    buf.push_back(static_cast<char>(kAddrDomain));
    buf.push_back(static_cast<char>(static_cast<uint8_t>(to.host.size())));
    buf += to.host;
  }
  // High byte first: port 443 is sent as 01 bb.
  buf.push_back(static_cast<char>((to.port >> 8) & 0xff));
  buf.push_back(static_cast<char>(to.port & 0xff));
  if (auto s = WriteAll(conn, buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to write connect request to " + at + ": " + s.message());
  }
  return {};
}

// Step 4, the CONNECT reply: its code, then the bound address and port,
// read and dropped so that the tunnel starts at the next byte.
qv::Status readConnectReply(Conn& conn, const Context* ctx, const std::string& at) {
  std::string buf;
  // The fixed part of the reply is version, code, reserved byte and address type. With an IPv4
  // address the whole reply is 4 + 4 + 2 = 10 bytes.
  if (auto s = ReadFull(conn, 4, &buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to read connect reply from " + at + ": " + s.message());
  }
  const char* reason = replyReason(static_cast<uint8_t>(buf[1]));
  // Returns without reading the rest of the reply, which is fine because the caller drops the
  // connection on an error.
  if (*reason != '\0') return kit::Error("proxy: " + at + " failed to connect: " + reason);

  size_t skip = 0;
  switch (static_cast<uint8_t>(buf[3])) {
    case kAddrIPv4:
      skip = 4;
      break;
    case kAddrIPv6:
      skip = 16;
      break;
    case kAddrDomain:
      // A name has its length in front, and this read overwrites the four header bytes in buf. The
      // address type must therefore have been taken from buf[3] before.
      if (auto s = ReadFull(conn, 1, &buf, ctx); !s.ok()) {
        return kit::Error("proxy: failed to read domain length from " + at + ": " + s.message());
      }
      skip = static_cast<uint8_t>(buf[0]);
      break;
    default:
      return kit::Error("proxy: got unknown address type " +
                        std::to_string(static_cast<uint8_t>(buf[3])) + " from " + at);
  }
  if (auto s = ReadFull(conn, skip, &buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to read address from " + at + ": " + s.message());
  }
  if (auto s = ReadFull(conn, 2, &buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to read port from " + at + ": " + s.message());
  }
  return {};
}

}  // namespace

qv::Result<Conn> socks5::DialContext(const Context* ctx, std::string_view network,
                                     std::string_view address) {
  // The network is checked but not passed on: the hop to the proxy uses network_ from the
  // constructor.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return kit::Error("proxy: no support for SOCKS5 proxy connections of type " +
                      std::string(network));
  }
  // Dials the proxy's own address, not the destination. As forward_ can be another socks5, proxies
  // can be chained, each hop running its handshake inside the tunnel of the one before.
  auto dialed = forward_->DialContext(ctx, network_, addr_);
  if (!dialed.ok()) return dialed.status();
  Conn conn = std::move(dialed).value();  // closed on every failure below

  // Parsed after the dial, so when the proxy is unreachable that error is the one reported, even
  // if address is malformed too.
  auto to = parseDestination(address);
  if (!to.ok()) return to.status();
  const std::string at = "SOCKS5 proxy at " + addr_;
  // An empty user name means no credentials, even if a password is set. Credentials that do not
  // fit are not offered rather than cut short, so a proxy that insists on them refuses in greet.
  const bool offer_user_pass = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  auto method = greet(conn, ctx, at, offer_user_pass);
  if (!method.ok()) return method.status();
  if (*method == kAuthUserPass) {
    if (auto s = authenticate(conn, ctx, at, user_, password_); !s.ok()) return s;
  }
  if (auto s = requestConnect(conn, ctx, at, *to); !s.ok()) return s;
  if (auto s = readConnectReply(conn, ctx, at); !s.ok()) return s;
  return conn;
}

}  // namespace qv::proxy

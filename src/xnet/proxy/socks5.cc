#include "xnet/proxy/socks5.h"

#include <arpa/inet.h>

#include <cstring>

namespace qv::proxy {
namespace {

constexpr uint8_t kVersion5 = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;
constexpr uint8_t kAuthNoAcceptable = 255;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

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

}  // namespace

qv::Result<Conn> socks5::DialContext(const Context* ctx, std::string_view network,
                                     std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return kit::Error("proxy: no support for SOCKS5 proxy connections of type " +
                      std::string(network));
  }
  auto dialed = forward_->DialContext(ctx, network_, addr_);
  if (!dialed.ok()) return dialed.status();
  Conn conn = std::move(dialed).value();  // closed on every failure below

  std::string host, port_text;
  if (auto s = SplitHostPort(address, &host, &port_text); !s.ok()) return s;
  long port = 0;
  if (!ParsePortNumber(port_text, 18, &port)) {
    return kit::Error("proxy: failed to parse port number: " + port_text);
  }
  if (port < 1 || port > 0xffff) return kit::Error("proxy: port number out of range: " + port_text);

  const std::string at = "SOCKS5 proxy at " + addr_;
  std::string buf;
  buf.reserve(6 + host.size());
  buf.push_back(static_cast<char>(kVersion5));
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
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
  if (auto s = ReadFull(conn, 2, &buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to read greeting from " + at + ": " + s.message());
  }
  if (static_cast<uint8_t>(buf[0]) != kVersion5) {
    return kit::Error("proxy: " + at + " has unexpected version " +
                      std::to_string(static_cast<uint8_t>(buf[0])));
  }
  uint8_t method = static_cast<uint8_t>(buf[1]);
  if (method == kAuthNoAcceptable) return kit::Error("proxy: " + at + " requires authentication");
  if (method == kAuthUserPass) {
    buf.clear();
    buf.push_back(static_cast<char>(kUserPassVersion));
    buf.push_back(static_cast<char>(static_cast<uint8_t>(user_.size())));
    buf += user_;
    buf.push_back(static_cast<char>(static_cast<uint8_t>(password_.size())));
    buf += password_;
    if (auto s = WriteAll(conn, buf, ctx); !s.ok()) {
      return kit::Error("proxy: failed to write authentication request to " + at + ": " +
                        s.message());
    }
    if (auto s = ReadFull(conn, 2, &buf, ctx); !s.ok()) {
      return kit::Error("proxy: failed to read authentication reply from " + at + ": " +
                        s.message());
    }
    if (buf[1] != 0) return kit::Error("proxy: " + at + " rejected username/password");
  }

  buf.clear();
  buf.push_back(static_cast<char>(kVersion5));
  buf.push_back(static_cast<char>(kCmdConnect));
  buf.push_back(0);
  IP ip;
  if (ParseIP(host, &ip)) {
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), kMapped, 12) == 0) {
      buf.push_back(static_cast<char>(kAddrIPv4));
      buf.append(reinterpret_cast<const char*>(ip.data() + 12), 4);
    } else {
      buf.push_back(static_cast<char>(kAddrIPv6));
      buf.append(reinterpret_cast<const char*>(ip.data()), 16);
    }
  } else {
    if (host.size() > 255) return kit::Error("proxy: destination hostname too long: " + host);
    buf.push_back(static_cast<char>(kAddrDomain));
    buf.push_back(static_cast<char>(static_cast<uint8_t>(host.size())));
    buf += host;
  }
  buf.push_back(static_cast<char>((port >> 8) & 0xff));
  buf.push_back(static_cast<char>(port & 0xff));
  if (auto s = WriteAll(conn, buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to write connect request to " + at + ": " + s.message());
  }
  if (auto s = ReadFull(conn, 4, &buf, ctx); !s.ok()) {
    return kit::Error("proxy: failed to read connect reply from " + at + ": " + s.message());
  }
  const char* reason = replyReason(static_cast<uint8_t>(buf[1]));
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
  return conn;
}

}  // namespace qv::proxy

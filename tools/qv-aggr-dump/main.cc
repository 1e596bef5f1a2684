// qv-aggr-dump: listens where the agent sends its telemetry and prints every
// observation it receives, one per line on standard output:
//
//   <host> <time> <name> <value> <type>
//
// <time> is the frame's time stamp in whole seconds since the Unix epoch, or
// "-" for text lines (which carry none). Notes (where it listens, probes,
// malformed input) go to standard error. Both are flushed line by line so
// that a reader sees them live.
//
// Usage: qv-aggr-dump [--count N] ADDRESS
//   ADDRESS "/path" listens on a Unix stream socket at that path (a stale
//   socket file is replaced; any other file is left alone), anything else is
//   a UDP host:port (port 0 picks a free one). --count N exits after N
//   observations.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/kit/sys.h"
#include "decoder.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

long g_left = -1;  // observations still to print; -1 without --count

void note(const std::string& text) {
  std::fprintf(stderr, "qv-aggr-dump: %s\n", text.c_str());
  std::fflush(stderr);
}

// Prints what was decoded; returns false once --count is reached.
bool emit(const qv::aggrdump::Decoded& d, const std::string& from) {
  for (const auto& e : d.errors) note("malformed input from " + from + ": " + e);
  for (const auto& e : d.entries) {
    std::string line = qv::aggrdump::FormatEntry(e);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    if (g_left > 0 && --g_left == 0) return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: qv-aggr-dump [--count N] ADDRESS\n"
               "  ADDRESS: /path/to/unix.sock or host:port (UDP)\n");
  return 2;
}

std::string peerText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

int runUdp(const std::string& address) {
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find("]:");
    if (close == std::string::npos) return usage();
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return usage();
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res)) {
    note("cannot resolve " + address + ": " + gai_strerror(rc));
    return 2;
  }
  qv::kit::UniqueFd fd(socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0) {
    note("cannot listen on udp " + address + ": " + std::strerror(errno));
    freeaddrinfo(res);
    return 2;
  }
  freeaddrinfo(res);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  note("listening on udp " + peerText(local));

  std::vector<std::uint8_t> buf(65536);
  while (!g_stop) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n =
        recvfrom(fd.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno == EINTR) continue;
      note(std::string("receive failed: ") + std::strerror(errno));
      break;
    }
    const std::string peer = peerText(from);
    if (n == 0) {
      note("empty datagram (probe) from " + peer);
      continue;
    }
    if (!emit(qv::aggrdump::DecodeDatagram(std::span(buf.data(), static_cast<std::size_t>(n))),
              peer))
      break;
  }
  return 0;
}

int runUnix(const std::string& path) {
  qv::Result<qv::kit::UnixAddress> sa = qv::kit::MakeUnixAddress(path);
  if (!sa.ok()) {
    note(sa.status().message() + ": " + path);
    return 2;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      note("refusing to replace " + path + ": not a socket");
      return 2;
    }
    unlink(path.c_str());
  }
  qv::kit::UniqueFd lfd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lfd.valid() || bind(lfd.get(), sa->get(), sa->len) != 0 || listen(lfd.get(), 16) != 0) {
    note("cannot listen on unix " + path + ": " + std::strerror(errno));
    return 2;
  }
  note("listening on unix " + path);

  struct Conn {
    qv::kit::UniqueFd fd;
    int id;
    qv::aggrdump::StreamDecoder dec;
  };
  std::map<int, Conn> conns;  // by descriptor; erasing one closes it
  int next_id = 1;
  bool go_on = true;
  std::vector<std::uint8_t> buf(65536);
  while (!g_stop && go_on) {
    std::vector<pollfd> fds{{lfd.get(), POLLIN, 0}};
    for (auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      qv::kit::UniqueFd c(accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.valid()) {
        const int key = c.get();
        conns.emplace(key, Conn{std::move(c), next_id, {}});
        note("connection " + std::to_string(next_id++) + " opened");
      }
    }
    for (std::size_t i = 1; i < fds.size() && go_on; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto it = conns.find(fds[i].fd);
      const std::string from = "connection " + std::to_string(it->second.id);
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        go_on = emit(it->second.dec.Finish(), from);
        note(from + " closed");
        conns.erase(it);
        continue;
      }
      go_on = emit(it->second.dec.Feed(std::span(buf.data(), static_cast<std::size_t>(n))), from);
      if (it->second.dec.broken()) {
        note(from + " dropped");
        conns.erase(it);
      }
    }
  }
  conns.clear();
  lfd.reset();
  unlink(path.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string address;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size()) {
      char* end = nullptr;
      g_left = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || g_left <= 0) return usage();
    } else if (args[i] == "-h" || args[i] == "--help") {
      usage();
      return 0;
    } else if (address.empty() && !args[i].empty() && args[i][0] != '-') {
      address = args[i];
    } else {
      return usage();
    }
  }
  if (address.empty()) return usage();

  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: a blocked receive returns EINTR
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  return address[0] == '/' ? runUnix(address) : runUdp(address);
}

// The least a program can do for the agent's per-second job, as a yardstick
// for bench/footprint/run --floor: each second, the two UDP datagrams the
// agent sends (its two samples, at their usual sizes) on two successive
// pacing ticks 29 ms apart, the first one the first tick past the second's
// quiet 29 ms, with the pacing grid at a random phase. One thread, two
// wake-ups a second, nothing else: no TLS, no log, no API. Ends on SIGTERM
// (the default action).
//
//   qv-footprint-floor --aggr-uri=127.0.0.1:PORT [ignored options...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kPacing = 29'000'000;
constexpr int64_t kQuiet = 29'000'000;

int64_t now(clockid_t c) {
  timespec ts;
  clock_gettime(c, &ts);
  return int64_t{ts.tv_sec} * kSecond + ts.tv_nsec;
}

void sleepUntil(int64_t t) {
  timespec ts{static_cast<time_t>(t / kSecond), static_cast<long>(t % kSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--aggr-uri=")) addr = a.substr(11);
  }
  const auto colon = addr.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    std::fprintf(stderr, "usage: %s --aggr-uri=IPV4:PORT\n", argv[0]);
    return 2;
  }
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(addr.c_str() + colon + 1)));
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  char first[115], second[284];
  std::memset(first, 'a', sizeof first);
  std::memset(second, 'b', sizeof second);

  std::mt19937_64 rng(static_cast<uint64_t>(now(CLOCK_REALTIME)));
  const int64_t grid = now(CLOCK_MONOTONIC) + static_cast<int64_t>(rng() % kPacing);
  for (;;) {
    // The next second's quiet end, on the steady clock, then the first
    // pacing tick after it.
    const int64_t wall = now(CLOCK_REALTIME);
    const int64_t steady = now(CLOCK_MONOTONIC);
    const int64_t quietEnd = steady + (kSecond - wall % kSecond) + kQuiet;
    const int64_t tick = grid + ((quietEnd - grid) / kPacing + 1) * kPacing;
    sleepUntil(tick);
    (void)sendto(fd, first, sizeof first, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    sleepUntil(tick + kPacing);
    (void)sendto(fd, second, sizeof second, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
  }
}

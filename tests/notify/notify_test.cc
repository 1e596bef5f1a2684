#include "notify/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_support.h"

namespace qv::notify {
namespace {

using namespace std::chrono_literals;

// The service manager's end: a datagram socket bound to a path or to an
// abstract name ("@..."), as NOTIFY_SOCKET names it.
class Manager {
 public:
  explicit Manager(std::string address) : address_(std::move(address)) {
    fd_ = kit::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + address_.size();
    if (address_[0] == '@') {
      sa.sun_path[0] = '\0';
    } else {
      len += 1;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << strerror(errno);
  }
  const std::string& address() const { return address_; }

  // The next datagram, or nullopt when none comes within `wait`.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 5s) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string address_;
  kit::UniqueFd fd_;
};

std::string abstractName() { return "@qv-notify-test-" + std::to_string(::getpid()); }

TEST(Notifier, DeliversEachMessageAsOneDatagramToPathAndAbstractSockets) {
  testing::TempDir dir;
  for (const std::string& address : {dir.Path("notify.sock"), abstractName()}) {
    SCOPED_TRACE(address);
    Manager m(address);
    auto n = Notifier::Connect(address);
    ASSERT_TRUE(n.ok()) << n.status().message();
    ASSERT_TRUE(n->Send("READY=1\nSTATUS=up").ok());
    ASSERT_TRUE(n->Send("WATCHDOG=1").ok());
    EXPECT_EQ(m.Next(), "READY=1\nSTATUS=up");
    EXPECT_EQ(m.Next(), "WATCHDOG=1");
  }
}

TEST(Notifier, RejectsAddressesThatAreNoSocketName) {
  for (const std::string& address : {std::string("relative/notify.sock"), std::string(""),
                                     "/" + std::string(200, 'x')}) {
    SCOPED_TRACE(address);
    auto n = Notifier::Connect(address);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.status().message().rfind("notify socket " + address + ": ", 0), 0u)
        << n.status().message();
  }
}

TEST(WatchdogPeriod, IsHalfTheTimeoutAndOnlyForThisProcess) {
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<std::chrono::microseconds> want;
  };
  const Case cases[] = {
      {"30000000", nullptr, 15s},  {"30000000", "", 15s},     {"30000000", "4242", 15s},
      {"30000000", "4243", {}},    {"30000000", "42x", {}},   {nullptr, "4242", {}},
      {"", nullptr, {}},           {"0", nullptr, {}},        {"abc", nullptr, {}},
      {"-5", nullptr, {}},         {"1", nullptr, 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(WatchdogPeriod(c.usec, c.pid, 4242), c.want);
  }
}

class HealthTest : public ::testing::Test {
 protected:
  HealthTest() : manager_(dir_.Path("notify.sock")) {}
  std::unique_ptr<Health> Make(std::optional<std::chrono::microseconds> watchdog = {}) {
    auto n = Notifier::Connect(manager_.address());
    EXPECT_TRUE(n.ok());
    return std::make_unique<Health>(std::move(*n), watchdog);
  }
  testing::TempDir dir_;
  Manager manager_;
};

TEST_F(HealthTest, ReadyOnceWithTheStatusLineAndNeverAfterStopping) {
  auto h = Make();
  h->SendingTo("127.0.0.1:8034");
  h->CheckedIn(1797249660);  // 12:01:00 UTC
  h->ApiError("checkin failed:\nconnection refused");
  EXPECT_EQ(manager_.Next(), "STATUS=not checked in yet; sending to 127.0.0.1:8034");
  EXPECT_EQ(manager_.Next(), "STATUS=checked in 12:01:00 UTC; sending to 127.0.0.1:8034");
  const std::string line =
      "checked in 12:01:00 UTC; sending to 127.0.0.1:8034; last API error: checkin failed: "
      "connection refused";
  EXPECT_EQ(manager_.Next(), "STATUS=" + line);
  EXPECT_EQ(h->StatusLine(), line);

  h->Ready();
  h->Ready();
  EXPECT_EQ(manager_.Next(), "READY=1\nSTATUS=" + line);
  h->Stopping();
  h->Stopping();
  EXPECT_EQ(manager_.Next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(manager_.Next(200ms), std::nullopt);

  auto late = Make();
  late->Stopping();
  late->Ready();
  late->CheckedIn(1797249720);
  EXPECT_EQ(manager_.Next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(manager_.Next(200ms), std::nullopt);
}

TEST_F(HealthTest, AnUnusableSocketCostsOneLogLine) {
  testsupport::LogCapture log;
  auto n = Notifier::Connect(dir_.Path("nobody.sock"));
  ASSERT_TRUE(n.ok());
  Health h(std::move(*n), 1s);
  h.Ready();
  h.Watchdog();
  h.CheckedIn(1797249660);
  h.Stopping();
  const auto warns = log.at("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("nobody.sock: no such file or directory"), std::string::npos)
      << warns[0];
}

TEST_F(HealthTest, WatchdogPingsFromTheTickStreamAtHalfTheTimeout) {
  kit::ManualClock clock;
  auto ticker = polytick::NewManual();
  auto h = Make(3s);  // a ping is due 2 s (one tick early) after the last
  kit::Task task = StartWatchdog(*h, *ticker, clock);
  EXPECT_EQ(manager_.Next(), "WATCHDOG=1");  // at once
  for (int second = 1; second <= 4; ++second) {
    clock.Advance(1s);
    ticker->Tick(clock.Wall());
    if (second % 2 == 0) {
      EXPECT_EQ(manager_.Next(), "WATCHDOG=1") << "second " << second;
    }
  }
  EXPECT_EQ(manager_.Next(200ms), std::nullopt);
  ticker->Stop();
  task.Join();
  EXPECT_FALSE(ticker->IsSubscribed("notify.Watchdog"));

  auto none = Make();
  EXPECT_FALSE(StartWatchdog(*none, *ticker, clock).Joinable());
}

}  // namespace
}  // namespace qv::notify

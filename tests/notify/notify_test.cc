/*
 * Checks messages to a service manager by binding the manager's datagram socket in the test and
 * reading what arrives. The tests go from the bottom up: Notifier sends single datagrams,
 * WatchdogPeriod turns environment values into a ping period, and Health builds the status, ready,
 * stopping and watchdog messages on top of a Notifier. Silence is tested as well, by waiting a
 * short while for a datagram that must not come. The watchdog runs as a task fed by a manual clock
 * and ticker, so seconds pass only when a test says so.
 */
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
#include <tuple>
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
  // The socket is bound here, so messages sent before the first call of Next wait in its queue.
  explicit Manager(std::string address) : address_(std::move(address)) {
    fd_ = kit::UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address_.data(), address_.size());
    // Covers the name without a final zero byte. In an abstract name every byte inside the length
    // counts, so one zero too many would make it a different name.
    socklen_t len = offsetof(sockaddr_un, sun_path) + address_.size();
    if (address_[0] == '@') {
      // A leading zero byte is how Linux marks an abstract name; the "@" is only its printed form.
      sa.sun_path[0] = '\0';
    } else {
      // A path is counted with its terminating zero, which is already there because the structure
      // was zeroed.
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

// Abstract names lie in no directory, so TempDir cannot keep two test processes apart; the process
// ID does.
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
    // The newline inside the first message does not split it, and the second message is not joined
    // to it.
    EXPECT_EQ(m.Next(), "READY=1\nSTATUS=up");
    EXPECT_EQ(m.Next(), "WATCHDOG=1");
  }
}

TEST(Notifier, RejectsAddressesThatAreNoSocketName) {
  for (const std::string& address :
       {std::string("relative/notify.sock"), std::string(""), "/" + std::string(200, 'x')}) {
    SCOPED_TRACE(address);
    auto n = Notifier::Connect(address);
    ASSERT_FALSE(n.ok());
    // rfind with position 0 tests for a prefix. Only the first 64 bytes of the address are
    // compared, so the check also holds if the error shortens the 201-byte path.
    EXPECT_EQ(n.status().message().rfind("notify socket " + address.substr(0, 64), 0), 0u)
        << n.status().message();
  }
}

// A path fills the socket address but for its terminating zero byte; an
// abstract name, whose "@" stands for the leading zero byte, fills it all.
TEST(Notifier, AddressLengthAtAndPastTheBound) {
  testing::TempDir dir;
  std::string path = dir.Path("n");
  // The directory depends on the environment. If its path were already too long, the subtraction
  // in the next line would wrap round to a huge count.
  ASSERT_LT(path.size(), kMaxNotifyPathBytes);
  path += std::string(kMaxNotifyPathBytes - path.size(), 's');
  std::string abstract = abstractName();
  abstract += std::string(kMaxNotifyAbstractBytes - abstract.size(), 'a');
  for (const auto& [address, kind, bound] :
       {std::tuple{path, "path", kMaxNotifyPathBytes},
        std::tuple{abstract, "abstract name", kMaxNotifyAbstractBytes}}) {
    SCOPED_TRACE(kind);
    ASSERT_EQ(address.size(), bound);
    // Binding at the full length shows that the system itself takes an address of this size, so
    // the bound is not too high.
    Manager m(address);
    auto n = Notifier::Connect(address);
    ASSERT_TRUE(n.ok()) << n.status().message();
    ASSERT_TRUE(n->Send("READY=1").ok());
    EXPECT_EQ(m.Next(), "READY=1");

    // One byte more must be refused by Connect with an error that names the kind and the bound,
    // not cut down to a shorter name.
    auto past = Notifier::Connect(address + "x");
    ASSERT_FALSE(past.ok());
    EXPECT_NE(past.status().message().find(std::string(kind) + " longer than " +
                                           std::to_string(bound) + " bytes"),
              std::string::npos)
        << past.status().message();
  }
}

// Each row gives the two environment values as text and is judged for process 4242. An empty want
// with an empty error means that no watchdog is asked for and nothing is wrong.
TEST(WatchdogPeriod, IsHalfTheTimeoutOnlyForThisProcessAndWithinTheBound) {
  struct Case {
    // An unset variable is passed as a null pointer and a set but empty one as "", so the table
    // needs a way to tell them apart.
    std::string usec;  // "(unset)" for no variable
    const char* pid;
    std::optional<std::chrono::microseconds> want;
    std::string error;  // what the error says, or "" for none
  };
  // The bound is 9223372036854775 microseconds. Times 1000 that is 9223372036854775000, which
  // still fits in signed 64-bit nanoseconds; one microsecond more does not.
  const std::string at_bound = std::to_string(kMaxWatchdogUsec);
  const std::string past_bound = std::to_string(kMaxWatchdogUsec + 1);
  // 30000000 microseconds are 30 s, so the period is 15 s. An unset, empty or equal process ID
  // accepts it, and a different one turns the watchdog off without an error. A timeout of 1 halves
  // to 0 in whole numbers and is still a period, unlike a timeout of 0.
  const Case cases[] = {
      {"30000000", nullptr, 15s, ""},
      {"30000000", "", 15s, ""},
      {"30000000", "4242", 15s, ""},
      {"30000000", "4243", {}, ""},
      {"30000000", "42x", {}, "WATCHDOG_PID=42x: not a process ID"},
      {"30000000", " 4242", {}, "WATCHDOG_PID= 4242: not a process ID"},
      {"(unset)", "4242", {}, ""},
      {"", nullptr, {}, ""},
      {"0", nullptr, {}, ""},
      {"1", nullptr, 0us, ""},
      {"abc", nullptr, {}, "WATCHDOG_USEC=abc: not a decimal number of microseconds"},
      {"-5", nullptr, {}, "WATCHDOG_USEC=-5: not a decimal number"},
      {"+30000000", nullptr, {}, "not a decimal number"},
      {" 30000000", nullptr, {}, "not a decimal number"},
      // The service manager's "infinity": no watchdog, and nothing wrong.
      {"18446744073709551615", nullptr, {}, ""},
      // At the bound, and just past it; 2^63 and more once overflowed the
      // period into a ping on every tick.
      {at_bound, nullptr, std::chrono::microseconds(kMaxWatchdogUsec / 2), ""},
      {past_bound,
       nullptr,
       {},
       "WATCHDOG_USEC=9223372036854776: larger than 9223372036854775 microseconds"},
      {"9223372036854775808", nullptr, {}, "larger than 9223372036854775 microseconds"},
      {"18446744073709551614", nullptr, {}, "larger than"},
      {"18446744073709551616", nullptr, {}, "larger than"},  // past 64 bits
      {std::string(300, '9'),
       nullptr,
       {},
       "WATCHDOG_USEC=" + std::string(64, '9') + "...: larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usec + " pid " + (c.pid ? c.pid : "(unset)"));
    auto got = WatchdogPeriod(c.usec == "(unset)" ? nullptr : c.usec.c_str(), c.pid, 4242);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      // A search for a part of the message, so a row can give just the words that matter to it.
      EXPECT_NE(got.status().message().find(c.error), std::string::npos) << got.status().message();
    }
  }
}

// Connects Health to a manager socket in a directory of its own. dir_ must be declared before
// manager_, because members are built in that order and the socket's path comes from dir_.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() : manager_(dir_.Path("notify.sock")) {}
  // May be called more than once in a test; all the Health objects then send to the same manager.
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
  // Each of these three calls changes the status line and sends it at once, even before Ready.
  h->SendingTo("127.0.0.1:8034");
  h->CheckedIn(1797249660);  // 12:01:00 UTC
  // The newline must become a blank, since in this protocol it would end the STATUS value and
  // begin a new assignment.
  h->ApiError("checkin failed:\nconnection refused");
  EXPECT_EQ(manager_.Next(), "STATUS=not checked in yet; sending to 127.0.0.1:8034");
  EXPECT_EQ(manager_.Next(), "STATUS=checked in 12:01:00 UTC; sending to 127.0.0.1:8034");
  const std::string line =
      "checked in 12:01:00 UTC; sending to 127.0.0.1:8034; last API error: checkin failed: "
      "connection refused";
  EXPECT_EQ(manager_.Next(), "STATUS=" + line);
  EXPECT_EQ(h->StatusLine(), line);

  h->Ready();
  // The repeat sends nothing: the next datagram read after READY is already the STOPPING one.
  h->Ready();
  EXPECT_EQ(manager_.Next(), "READY=1\nSTATUS=" + line);
  h->Stopping();
  h->Stopping();
  EXPECT_EQ(manager_.Next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(manager_.Next(200ms), std::nullopt);

  // A fresh object that stops before it was ever ready. Neither the late Ready nor the new
  // check-in may send anything after that.
  auto late = Make();
  late->Stopping();
  late->Ready();
  late->CheckedIn(1797249720);
  EXPECT_EQ(manager_.Next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(manager_.Next(200ms), std::nullopt);
}

TEST_F(HealthTest, AnUnusableSocketCostsOneLogLine) {
  testsupport::LogCapture log;
  // Connect succeeds although no socket exists at the path; the error appears only when something
  // is sent.
  auto n = Notifier::Connect(dir_.Path("nobody.sock"));
  ASSERT_TRUE(n.ok());
  // A period is given so that the watchdog ping is one of the sends that fail.
  Health h(std::move(*n), 1s);
  h.Ready();
  h.Watchdog();
  h.CheckedIn(1797249660);
  h.Stopping();
  const auto warns = log.at("WARN");
  // Four calls run into the same dead socket, but only one warning is logged.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("nobody.sock: no such file or directory"), std::string::npos) << warns[0];
}

TEST_F(HealthTest, WatchdogPingsFromTheTickStreamAtHalfTheTimeout) {
  kit::ManualClock clock;
  auto ticker = polytick::NewManual();
  auto h = Make(3s);  // a ping is due 2 s (one tick early) after the last
  kit::Task task = StartWatchdog(*h, *ticker, clock);
  EXPECT_EQ(manager_.Next(), "WATCHDOG=1");  // at once
  for (int second = 1; second <= 4; ++second) {
    clock.Advance(1s);
    // The clock is moved before the tick, so the task sees the new time when the tick wakes it.
    ticker->Tick(clock.Wall());
    if (second % 2 == 0) {
      // Waiting for the ping here also keeps the loop from running ahead of the task. Pings are
      // due at seconds 2 and 4.
      EXPECT_EQ(manager_.Next(), "WATCHDOG=1") << "second " << second;
    }
  }
  // Odd seconds are not checked on the spot. An extra ping there would be read in place of the
  // next one and leave a datagram over, which this wait would find.
  EXPECT_EQ(manager_.Next(200ms), std::nullopt);
  // Stopping the ticker ends the task's loop; Join would otherwise wait without end.
  ticker->Stop();
  task.Join();
  EXPECT_FALSE(ticker->IsSubscribed("notify.Watchdog"));

  auto none = Make();
  // Without a period no task is started, so there is nothing to join.
  EXPECT_FALSE(StartWatchdog(*none, *ticker, clock).Joinable());
}

// The longest period WatchdogPeriod hands out pings once at the start and
// then waits; a longer one, which nanoseconds cannot hold, never pings
// (it once overflowed into a ping on every tick).
TEST_F(HealthTest, WatchdogAtAndPastTheLongestPeriod) {
  const std::chrono::microseconds longest(kMaxWatchdogUsec / 2);
  // The longest period is 4611686018427387 microseconds, whose count in nanoseconds fits in 64
  // bits. The second is 2^62 microseconds, and a thousand times that does not fit.
  for (const auto& period : {longest, std::chrono::microseconds(int64_t{1} << 62)}) {
    SCOPED_TRACE(period.count());
    kit::ManualClock clock;
    auto ticker = polytick::NewManual();
    auto h = Make(period);
    kit::Task task = StartWatchdog(*h, *ticker, clock);
    if (period == longest) {
      EXPECT_EQ(manager_.Next(), "WATCHDOG=1");
    }
    for (int second = 1; second <= 3; ++second) {
      clock.Advance(1s);
      ticker->Tick(clock.Wall());
    }
    // Three ticks have passed, which is nothing against either period, so a ping here would mean
    // that the due time was miscounted.
    EXPECT_EQ(manager_.Next(300ms), std::nullopt);
    ticker->Stop();
    // For the period that is too long there may be no running task, so joining depends on this
    // test.
    if (task.Joinable()) task.Join();
  }
}

}  // namespace
}  // namespace qv::notify

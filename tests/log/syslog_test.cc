/*
 * Checks the syslog client against Unix sockets that the test binds itself, and checks the bytes
 * of a record on their own. A test opens a FakeDaemon at a path in its own directory, dials that
 * path, writes a line and compares what the daemon receives. Closing and reopening the daemon at
 * the same path plays a restart. Stamps come from a manual clock and the time zone is set to UTC,
 * so whole records can be compared as text.
 */
#include "log/syslog.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

namespace qv::log {
namespace {

std::chrono::system_clock::time_point at(int64_t unix_seconds) {
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unix_seconds));
}

// A Unix socket of the test's own at a path, standing in for the daemon.
class FakeDaemon {
 public:
  // Binds at once, so the socket is there before the test dials it.
  FakeDaemon(const std::string& path, int type) : path_(path), type_(type) { open(); }
  ~FakeDaemon() { close(); }

  void open() {
    fd_ = socket(AF_UNIX, type_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    // bind fails when the path already exists, even if no process uses the socket any more.
    unlink(path_.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    // Datagram sockets have no connections to wait for, and listen fails on them.
    if (type_ == SOCK_STREAM) {
      EXPECT_EQ(listen(fd_, 4), 0);
    }
  }
  // Also removes the path, so a client that dials while the daemon is down finds nothing. Both
  // descriptors become -1, which makes the destructor's second call harmless and lets open start
  // afresh.
  void close() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
    conn_ = fd_ = -1;
    unlink(path_.c_str());
  }
  // Drops the current stream connection (a daemon restart, for the client).
  void dropConnection() {
    ::close(conn_);
    conn_ = -1;
  }

  // The next record: a datagram, or one line from the stream.
  std::string receive() {
    // A stream daemon first waits on the listening socket for a client, and once one is accepted
    // it waits on that connection.
    pollfd p{type_ == SOCK_STREAM && conn_ >= 0 ? conn_ : fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return "<timeout>";
    char buf[4096];
    if (type_ == SOCK_DGRAM) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      return n > 0 ? std::string(buf, n) : "<error>";
    }
    if (conn_ < 0) {
      conn_ = accept(fd_, nullptr, nullptr);
      // The connection may have no data yet, so the call starts over and polls it with a time
      // limit of its own.
      return receive();
    }
    std::string out;
    while (out.empty() || out.back() != '\n') {
      // Reads one byte at a time so that nothing past the newline is taken; two records sent
      // together stay two calls.
      ssize_t n = recv(conn_, buf, 1, 0);
      if (n <= 0) return out + "<eof>";
      out.append(buf, 1);
    }
    return out;
  }

 private:
  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
};

// Holds the directory for the sockets and the clock that opts hands to the client by address.
// Clients are locals of the tests, so the clock outlives them.
class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records carry local time, so without a fixed zone the expected hours would depend on the
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    dir_ = std::filesystem::temp_directory_path() /
           ("syslogtest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  SyslogClient::Options opts(std::vector<std::string> paths) {
    SyslogClient::Options o;
    o.paths = std::move(paths);
    o.clock = &clock_;
    return o;
  }
  std::string pid() const { return std::to_string(getpid()); }

  kit::ManualClock clock_{at(1797225166)};  // Dec 14 05:12:46
  std::filesystem::path dir_;
};

TEST(SyslogFrame, ExactBytes) {
  // This test does not use the fixture, so it sets the zone itself.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int64_t t;
    const char* line;
    const char* want;
  };
  // A newline is added only where the line lacks one, and an empty line still gives a full header.
  // The last two times are one second apart across a new year.
  const Case cases[] = {
      {1797225166, "[INFO] hello", "<6>Dec 14 05:12:46 tag[42]: [INFO] hello\n"},
      {1796360706, "already ends\n",
       "<6>Dec  4 05:05:06 tag[42]: already ends\n"},  // day padded with a blank
      {1767225599, "", "<6>Dec 31 23:59:59 tag[42]: \n"},
      {1767225600, "x", "<6>Jan  1 00:00:00 tag[42]: x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(SyslogClient::Frame(6, at(c.t), "tag", 42, c.line), c.want);
}

TEST_F(SyslogTest, DatagramFirstThenStreamInPathOrder) {
  // A stream socket at the first path and a datagram socket at the second:
  // the datagram kind is tried at every path before any stream.
  FakeDaemon stream(path("a"), SOCK_STREAM);
  FakeDaemon dgram(path("b"), SOCK_DGRAM);
  // Going by path order alone would pick the stream at "a"; the record must arrive at "b" instead.
  auto c = SyslogClient::Dial(6, "qv-docdb-control", opts({path("missing"), path("a"), path("b")}));
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE((*c)->Write("[INFO] over datagram").ok());
  EXPECT_EQ(dgram.receive(),
            "<6>Dec 14 05:12:46 qv-docdb-control[" + pid() + "]: [INFO] over datagram\n");
}

TEST_F(SyslogTest, StreamWhenNoDatagramSocket) {
  FakeDaemon stream(path("s"), SOCK_STREAM);
  auto c = SyslogClient::Dial(6, "agent", opts({path("missing"), path("s")}));
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE((*c)->Write("one").ok());
  // The first line has no newline and the second brings its own, yet both records end in exactly
  // one, which is what separates them in a stream.
  ASSERT_TRUE((*c)->Write("two\n").ok());
  EXPECT_EQ(stream.receive(), "<6>Dec 14 05:12:46 agent[" + pid() + "]: one\n");
  EXPECT_EQ(stream.receive(), "<6>Dec 14 05:12:46 agent[" + pid() + "]: two\n");
}

TEST_F(SyslogTest, NoSocketAccepts) {
  // Nothing is bound at either path, so Dial itself fails and no client is made.
  auto c = SyslogClient::Dial(6, "agent", opts({path("x"), path("y")}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "Unix syslog delivery error");
}

TEST_F(SyslogTest, ReconnectsOnceAfterDaemonRestart) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    FakeDaemon d(path("log"), type);
    auto c = SyslogClient::Dial(6, "agent", opts({path("log")}));
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write("before").ok());
    EXPECT_EQ(d.receive(), "<6>Dec 14 05:12:46 agent[" + pid() + "]: before\n");
    // The daemon goes away and comes back at the same path.
    d.close();
    d.open();
    // The client's socket still leads to the closed daemon. The same call must notice this, dial
    // again and send the line, so the caller sees no error.
    ASSERT_TRUE((*c)->Write("after").ok());
    EXPECT_EQ(d.receive(), "<6>Dec 14 05:12:46 agent[" + pid() + "]: after\n");
  }
}

TEST_F(SyslogTest, LineDroppedWhenReconnectFails) {
  FakeDaemon d(path("log"), SOCK_DGRAM);
  auto c = SyslogClient::Dial(6, "agent", opts({path("log")}));
  ASSERT_TRUE(c.ok());
  d.close();
  // With the path gone the new dial fails too, and the caller is told.
  EXPECT_EQ((*c)->Write("lost").message(), "Unix syslog delivery error");
  // A later line finds the daemon again.
  d.open();
  ASSERT_TRUE((*c)->Write("found").ok());
  // The first record received is "found", so the lost line was not kept and sent late.
  EXPECT_EQ(d.receive(), "<6>Dec 14 05:12:46 agent[" + pid() + "]: found\n");
}

TEST_F(SyslogTest, DaemonThatStopsReadingDoesNotHangTheWriter) {
  // A datagram daemon that never reads: sends block once its queue is full,
  // until the send time-out; the line is then dropped.
  FakeDaemon d(path("log"), SOCK_DGRAM);
  auto o = opts({path("log")});
  // Kept short because the test has to wait for it to run out at least once.
  o.send_timeout = std::chrono::milliseconds(100);
  auto c = SyslogClient::Dial(6, "agent", o);
  ASSERT_TRUE(c.ok());
  std::string big(4000, 'x');
  Status last;
  // Stops at the first failure. The cap of 2000 records, about 8 MB, ends the loop even if no send
  // ever fails.
  for (int i = 0; i < 2000 && last.ok(); ++i) last = (*c)->Write(big);
  EXPECT_FALSE(last.ok());
}

}  // namespace
}  // namespace qv::log

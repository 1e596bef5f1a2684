/*
 * Runs the logger inside the test process and compares the exact lines it produces at different
 * levels. The writer, its clock and the level are shared by the whole process, so the fixture
 * installs a capturing destination and a manual clock before each of its tests and puts the usual
 * ones back afterwards. Calls such as Printf pass through the level filter and the line writer
 * into a vector that the test then reads. Tests of syslog and of concurrent writing switch to a
 * real socket or file in a temporary directory and read the result from there. The path and size
 * helpers need no fixture, as they only map inputs to results.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/task.h"
#include "log/setup.h"

namespace qv::log {
namespace {

using namespace std::chrono_literals;

// Collects the lines the writer produces.
class Capture : public Destination {
 public:
  // The vector is borrowed, not owned. It belongs to the fixture, whose TearDown replaces this
  // destination before the vector is destroyed.
  explicit Capture(std::vector<std::string>* lines) : lines_(lines) {}
  Status Write(std::string_view line) override {
    // Stores a copy, because the view is only sure to be valid during the call.
    lines_->emplace_back(line);
    return Status();
  }

 private:
  std::vector<std::string>* lines_;
};

// 2026-12-14 05:12:46 UTC; the tests run with TZ=UTC.
std::chrono::system_clock::time_point fixedTime() {
  // That is 20801 days of 86400 s plus 18766 s, which is 5 h 12 min 46 s.
  return std::chrono::system_clock::from_time_t(1797225166);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected headers are in UTC, so the zone is set before a line is formatted; tzset makes
    // the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    Writer().SetDestination(std::make_unique<Capture>(&lines_),
                            LineWriter::kDate | LineWriter::kTime);
    Writer().SetClock(clock_);
    // Also clears the source flag, which an earlier test at the source level may have left on.
    SetLevel(kInfo);
  }
  void TearDown() override {
    SetLevel(kInfo);
    // The writer would otherwise keep using clock_ and lines_, which die with the fixture right
    // after this.
    Writer().SetClock(kit::RealClock());
    Writer().SetDestination(FdDestination(STDERR_FILENO), LineWriter::kDate | LineWriter::kTime);
  }
  std::string pid() const { return "pid[" + std::to_string(getpid()) + "] "; }

  // Nothing advances this clock, so the lines of a test share one known timestamp.
  kit::ManualClock clock_{fixedTime()};
  std::vector<std::string> lines_;
};

TEST_F(LogTest, LineFormatByLevelAndFamily) {
  const std::string h = "2026/12/14 05:12:46 ";
  struct Case {
    int level;
    std::function<void()> call;
    std::vector<std::string> want;
  };
  const Status err = kit::Error("connection refused");
  // Print puts a space only between two operands that are both not strings, so "a", 1, 2, "b"
  // gives "a1 2b", while Println separates all its operands. An empty want means the call is
  // filtered out: a debug line is still dropped at VERBOSE, one level below DEBUG.
  const Case cases[] = {
      {kInfo,
       [] { Printf("will send %s profile every %v", "cpu", 30s); },
       {h + "[INFO] " + pid() + "will send cpu profile every 30s\n"}},
      {kInfo,
       [&] { Println("error sending", "cpu", "profile:", err); },
       {h + "[INFO] " + pid() + "error sending cpu profile: connection refused\n"}},
      {kInfo, [] { Print("a", 1, 2, "b"); }, {h + "[INFO] " + pid() + "a1 2b\n"}},
      {kInfo, [] { Warnf("x=%d", 5); }, {h + "[WARN] " + pid() + "x=5\n"}},
      {kInfo, [] { Debugf("hidden"); }, {}},
      // Below INFO: no pid, and INFO lines are filtered.
      {kWarn,
       [&] { Warnln("error sending", "cpu", "profile:", err); },
       {h + "[WARN] error sending cpu profile: connection refused\n"}},
      {kWarn, [] { Printf("filtered"); }, {}},
      {kDebug, [] { Debugln("detail", 1); }, {h + "[DEBUG] " + pid() + "detail 1\n"}},
      {kDebug, [] { Debug("d", 2); }, {h + "[DEBUG] " + pid() + "d2\n"}},
      {kVerbose, [] { Debugf("filtered"); }, {}},
      {kError, [] { Warnf("filtered"); }, {}},
      {kDisabled, [] { Warnf("filtered"); }, {}},
      // Logger forwards to the free functions.
      {kInfo, [] { Logger{}.Warnf("via %s", "logger"); }, {h + "[WARN] " + pid() + "via logger\n"}},
      {kInfo, [] { Logger{}.Println("a", "b"); }, {h + "[INFO] " + pid() + "a b\n"}},
  };
  for (const auto& c : cases) {
    SetLevel(c.level);
    // Lines of the previous case would otherwise count against this one.
    lines_.clear();
    c.call();
    EXPECT_EQ(lines_, c.want) << "level " << c.level;
  }
}

TEST_F(LogTest, SourceLevelAddsCallerPositionAndReadsBackAsDebug) {
  SetLevel(kSource);
  // The source level is not kept as a level of its own: it acts as DEBUG plus a writer flag that
  // adds the file and line.
  EXPECT_EQ(GetLevel(), kDebug);
  // The Printf must stay directly below this line and the Debugln directly below that, since the
  // expected positions are counted from here.
  const int line = __LINE__ + 1;
  Printf("with source");
  Debugln("ln", "style");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0], "2026/12/14 05:12:46 log_test.cc:" + std::to_string(line) + ": [INFO] " +
                           pid() + "with source\n");
  EXPECT_EQ(lines_[1], "2026/12/14 05:12:46 log_test.cc:" + std::to_string(line + 1) +
                           ": [DEBUG] " + pid() + "ln style\n");

  // Through the Logger value the position is still the caller's.
  lines_.clear();
  // The logger call has to remain on the very next line. A position taken inside the forwarding
  // method would name another file and line.
  const int logger_line = __LINE__ + 1;
  Logger{}.Warnln("via", "logger");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("log_test.cc:" + std::to_string(logger_line) + ": [WARN]"),
            std::string::npos)
      << lines_[0];

  // Going from the source level to DEBUG leaves the level as it reads back unchanged, but must
  // switch the position off again.
  SetLevel(kDebug);
  lines_.clear();
  Printf("no source");
  EXPECT_EQ(lines_,
            std::vector<std::string>{"2026/12/14 05:12:46 [INFO] " + pid() + "no source\n"});
}

TEST_F(LogTest, SetLevelClamps) {
  struct Case {
    int64_t in;
    int want;
    bool source;
  };
  // Values outside 0 to 7 act like the nearest end: -3 becomes 0 and 99 becomes 7, source flag
  // included. The order matters, as 5 comes after two cases that set the flag and so shows that a
  // lower level clears it.
  const Case cases[] = {{-3, kDisabled, false}, {0, kDisabled, false}, {4, kInfo, false},
                        {7, kDebug, true},      {99, kDebug, true},    {5, kVerbose, false}};
  for (const auto& c : cases) {
    SetLevel(c.in);
    EXPECT_EQ(GetLevel(), c.want) << c.in;
    EXPECT_EQ((Writer().Flags() & LineWriter::kShortFile) != 0, c.source) << c.in;
  }
}

TEST_F(LogTest, LevelNames) {
  const char* want[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(i), want[i]);
  // A number without a name is spelled out instead of being looked up past the end of the names.
  EXPECT_EQ(LevelName(9), "LogLevel(9)");
}

// A line feed is added only where the text does not end in one, so an empty text still yields a
// complete line. Output adds neither a level tag nor a pid.
TEST_F(LogTest, LineFeedIsNotDoubled) {
  Writer().Output("ends with newline\n");
  Writer().Output("");
  EXPECT_EQ(lines_, (std::vector<std::string>{"2026/12/14 05:12:46 ends with newline\n",
                                              "2026/12/14 05:12:46 \n"}));
}

// The tag says FATAL but the threshold is ERROR, so at kFatal nothing is written. The exception is
// raised at every level tested, with its message and stack filled in even when no line appears.
TEST_F(LogTest, PanicWritesAtErrorAndAboveTaggedFatalAndAlwaysRaises) {
  struct Case {
    int level;
    bool written;
  };
  for (const Case c :
       {Case{kInfo, true}, Case{kError, true}, Case{kFatal, false}, Case{kDisabled, false}}) {
    SetLevel(c.level);
    lines_.clear();
    try {
      Panicf("broken %d", 7);
      // Reached only if Panicf comes back, which would otherwise pass unnoticed when no line is
      // expected.
      ADD_FAILURE() << "Panicf returned";
    } catch (const PanicError& e) {
      EXPECT_STREQ(e.what(), "broken 7");
      EXPECT_FALSE(e.stack().empty());
    }
    if (c.written) {
      ASSERT_EQ(lines_.size(), 1u) << c.level;
      EXPECT_NE(lines_[0].find("[FATAL] "), std::string::npos) << lines_[0];
      EXPECT_NE(lines_[0].find("broken 7\n"), std::string::npos) << lines_[0];
    } else {
      EXPECT_TRUE(lines_.empty()) << c.level;
    }
  }
  // The loop ends at kDisabled, so these two calls also show that raising does not depend on the
  // level.
  EXPECT_THROW(Panicln("a", 1), PanicError);
  EXPECT_THROW(Writer().Panic("plain"), PanicError);
}

TEST_F(LogTest, UseLogfileFailureKeepsDestination) {
  Status s = UseLogfile("/nonexistent-dir-for-log-test/x.log");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "open /nonexistent-dir-for-log-test/x.log: no such file or directory");
  Printf("still captured");
  // The line lands in the fixture's vector, which proves that the failed switch left the old
  // destination in use.
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(LogTest, UseSyslogFailsWhenNoSocketAccepts) {
  SyslogOptions o;
  o.paths = {"/nonexistent-dir-for-log-test/log"};
  Status s = UseSyslog("qv-docdb-control", o);
  // The message is a general one that does not name the path tried, unlike the failure to open a
  // log file.
  EXPECT_EQ(s.message(), "Unix syslog delivery error");
  Printf("still captured");
  EXPECT_EQ(lines_.size(), 1u);
}

// The syslog destination drops the date and time but keeps the source flag.
TEST_F(LogTest, UseSyslogLinesCarryNoDateOrTime) {
  auto dir = std::filesystem::temp_directory_path() / ("logtest-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "log").string();
  int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The socket must be bound before UseSyslog runs, since that call fails when nothing accepts at
  // the path.
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Set before the switch, so that the source flag has to survive the change of destination.
  SetLevel(kSource);
  SyslogOptions o;
  o.paths = {path};
  // The syslog header has a timestamp of its own, taken from this clock and not from the one given
  // to the writer.
  o.clock = &clock_;
  ASSERT_TRUE(UseSyslog("qv-docdb-control", o).ok());
  const int line = __LINE__ + 1;
  Printf("to syslog");
  char buf[512];
  ssize_t n = recv(srv, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), "<6>Dec 14 05:12:46 qv-docdb-control[" + std::to_string(getpid()) +
                                     "]: log_test.cc:" + std::to_string(line) + ": [INFO] " +
                                     pid() + "to syslog\n");
  // Exact equality shows that the date and time bits are gone, not merely that the source bit is
  // set.
  EXPECT_EQ(Writer().Flags(), LineWriter::kShortFile);
  close(srv);
  std::filesystem::remove_all(dir);
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  auto dir = std::filesystem::temp_directory_path() / ("logtest-c-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "agent.log").string();
  ASSERT_TRUE(UseLogfile(path).ok());
  constexpr int kTasks = 4;
  constexpr int kLines = 500;
  {
    // The inner scope ends the vector, and with it the tasks, before the file is read. The counts
    // below hold only if no task is still writing by then.
    std::vector<kit::Task> tasks;
    for (int t = 0; t < kTasks; ++t) {
      tasks.push_back(kit::Task::Start("logger", [t] {
        for (int i = 0; i < kLines; ++i) Printf("task %d line %d %s", t, i, std::string(100, 'x'));
      }));
    }
  }
  std::ifstream in(path);
  std::string l;
  // Holds, per task, the number its next line must have. Tasks may interleave, but a lost,
  // repeated or swapped line within one task breaks its sequence.
  std::vector<int> next(kTasks, 0);
  while (std::getline(in, l)) {
    int t = -1, i = -1;
    auto at = l.find("[INFO] " + pid() + "task ");
    ASSERT_NE(at, std::string::npos) << l;
    // Skips the 7 characters of "[INFO] " and the pid with its trailing space, so the scan starts
    // at "task".
    ASSERT_EQ(std::sscanf(l.c_str() + at + 7 + pid().size(), "task %d line %d", &t, &i), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kTasks) << l;
    EXPECT_EQ(i, next[t]++) << l;  // each task's lines whole and in order
    // The filler is the last thing on a line, so a cut line or one mixed with another would not
    // end in 100 x characters.
    EXPECT_EQ(l.substr(l.size() - 100), std::string(100, 'x'));
  }
  for (int t = 0; t < kTasks; ++t) EXPECT_EQ(next[t], kLines);
  std::filesystem::remove_all(dir);
}

TEST(CleanPath, JoinsLikeTheLogDirOption) {
  struct Case {
    const char *dir, *file, *want;
  };
  // Dot-dot removes the element before it, so /var/log/./a/../b/ becomes /var/log/b. At the root
  // there is nothing to remove and it vanishes, while at the start of a relative path it has to
  // stay. An empty directory gives the bare file name, not a path at the root.
  const Case cases[] = {
      {"/var/log/nimbrel/", "qv-docdb-control.log", "/var/log/nimbrel/qv-docdb-control.log"},
      {"/var/log//nimbrel", "x.log", "/var/log/nimbrel/x.log"},
      {"/var/log/./a/../b/", "x.log", "/var/log/b/x.log"},
      {"logs", "x.log", "logs/x.log"},
      {"", "x.log", "x.log"},
      {"/", "x.log", "/x.log"},
      {"../up", "x.log", "../up/x.log"},
      {"/..", "x.log", "/x.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.dir, c.file), c.want) << c.dir;
}

// log-max-size counts units of 1,000,000 bytes; a size whose byte count
// leaves the 64-bit range saturates (no file reaches it) instead of wrapping
// round to a small limit.
TEST(MaxSizeBytes, ExactInRangeAndSaturatedBeyond) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The 64-bit maximum is 9223372036854775807, so 9223372036854 units still fit, while one more
  // would need 9223372036855000000 bytes and saturates. The negative side turns at the same count
  // and saturates to the minimum.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},
      {50, 50000000},
      {9223372036854, 9223372036854000000},  // the largest exact size
      {9223372036855, kMax},                 // the smallest saturated one
      {kMax, kMax},
      {-1, -1000000},  // negative: rotation off, as is
      {-9223372036854, -9223372036854000000},
      {-9223372036855, kMin},
      {kMin, kMin},
      // Wrapped, this one gave a 64-byte limit.
      {8723391485480952121, kMax},
  };
  for (const auto& [mb, bytes] : cases) EXPECT_EQ(MaxSizeBytes(mb), bytes) << mb;
}

}  // namespace
}  // namespace qv::log

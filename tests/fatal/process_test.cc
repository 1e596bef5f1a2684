// Fatal exits, failure capture and the log destination, each in a real
// process (the probe program), checked by exit status and output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/probe_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The probe program of these tests.
class Probe : public qv::testing::ProbeProcess {
 public:
  // The first element of args becomes the probe's argv[1], the command it dispatches on, and the
  // rest are that command's operands. One test passes stderr_fd, to give the probe a pipe that
  // nobody reads.
  Probe(const fs::path& dir, std::vector<std::string> args,
        std::map<std::string, std::string> env = {}, int stderr_fd = -1)
      : ProbeProcess(PROBE_PATH, dir, std::move(args), std::move(env), stderr_fd) {}
};

// Gives each test a scratch directory named after this process and the test, so tests run in
// parallel by separate processes do not share files.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("proctest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory under a reused pid. Removing a missing path
    // is not an error, so this needs no check.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overloads keep a failed cleanup from throwing out of the teardown. Owner
    // access to the directory comes back first, since entries cannot be removed from one that is
    // not writable.
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// "2026/12/14 05:12:46 " at the start of a logged line.
const std::string kHeader = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The exit code must not depend on the level: with code 3 at level 0 the line is suppressed, yet
// the process still ends with 3.
TEST_F(ProcessTest, FatallnExitCodesAndLine) {
  struct Case {
    const char* code;
    const char* level;
    int want_code;
    bool written;
  };
  // Level 1 is the lowest at which the fatal line is still written, so code 7 at level 1 expects
  // both the line and the exit code.
  const Case cases[] = {
      {"4", "4", 4, true}, {"3", "0", 3, false}, {"7", "1", 7, true}, {"1", "6", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("code ") + c.code + " level " + c.level);
    Probe p(dir_, {"fatalln", c.code, c.level, "dial tcp: connection refused"});
    EXPECT_EQ(p.exitCode(), c.want_code);
    if (c.written) {
      // The pid is there even below INFO.
      EXPECT_TRUE(std::regex_match(
          p.err(), std::regex(kHeader + R"(\[FATAL\] pid\[)" + std::to_string(p.pid()) +
                              R"(\] bad proxy: dial tcp: connection refused\n)")))
          << p.err();
    } else {
      EXPECT_EQ(p.err(), "");
    }
  }
}

// Without a code of its own, Fatalf exits with 1. Level 0 takes away the line but not the exit.
TEST_F(ProcessTest, LoggerFatalExitsOneEvenWhenDisabled) {
  for (const char* level : {"4", "0"}) {
    Probe p(dir_, {"log-fatal", level});
    EXPECT_EQ(p.exitCode(), 1) << level;
    if (std::string(level) == "0") {
      EXPECT_EQ(p.err(), "");
    } else {
      EXPECT_TRUE(
          std::regex_match(p.err(), std::regex(kHeader + R"(\[FATAL\] pid\[\d+\] fatal line\n)")))
          << p.err();
    }
  }
}

// The watchdog ends the process with the requested code, 5 s after the
// fatal call, when the fatal line cannot be written (nobody reads standard
// error). The probe runs the watchdog on a hand-moved clock and reports
// that the watchdog was still asleep just before the 5 s were up.
TEST_F(ProcessTest, FatallnWatchdogExitsWhenTheWriteBlocks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Probe p(dir_, {"fatalln-blocked", "6"}, {}, fds[1]);
  // The probe writes through its own copy of this end, so the parent's copy is of no further use.
  close(fds[1]);
  // The read end must stay open until the probe has ended: with no reader left, its write would
  // fail with a broken pipe instead of blocking. The 30 s are real time, while the watchdog's 5 s
  // pass on the probe's manual clock.
  int status = p.wait(30s);
  close(fds[0]);
  // WEXITSTATUS means something only after a normal exit, so a death by signal has to stop the
  // test here.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 6);
  // The probe prints this only if the watchdog still sleeps after the clock has moved 4.999 s; the
  // last 1 ms then releases it. A watchdog set to a shorter time would leave the output empty.
  EXPECT_EQ(p.out(), "due at 5s\n");
}

TEST_F(ProcessTest, CatchFailureLogsPanicLineAndExits125) {
  struct Case {
    const char* kind;
    const char* text;
    const char* frame;  // a function of the failing code that the stack must show
  };
  // A catch handler runs after failDeepInside has been unwound, so finding that name shows the
  // stack was recorded at the throw. For the panic, agentBody is the function that calls Panicln.
  const Case cases[] = {{"throw", "boom in body", "failDeepInside"},
                        {"panic", "bad thing 7", "agentBody"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Probe p(dir_, {"catch", c.kind});
    EXPECT_EQ(p.exitCode(), 125);
    std::string err = p.err();
    std::string want_start = "[FATAL] pid[" + std::to_string(p.pid()) + "] PANIC: " + c.text;
    EXPECT_NE(err.find(want_start), std::string::npos) << err;
    EXPECT_NE(err.find(c.frame), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("^" + kHeader))) << err;
    // This pattern has no "PANIC: " between the pid and the text, so the line checked above cannot
    // satisfy it.
    if (std::string(c.kind) == "panic") {
      // The Panic family's own line comes first, tagged FATAL as well.
      EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[FATAL\] pid\[\d+\] bad thing 7\n)")))
          << err;
    }
  }
}

// Only an escaping exception becomes 125: a normal return keeps its 0 and Fatalln its 3. The last
// probe throws at level 0, which silences the report but leaves the 125.
TEST_F(ProcessTest, CatchFailureLeavesOtherExitsAlone) {
  Probe ok(dir_, {"catch", "ok"});
  EXPECT_EQ(ok.exitCode(), 0);
  EXPECT_EQ(ok.err(), "");
  Probe fatal(dir_, {"catch", "fatal"});
  EXPECT_EQ(fatal.exitCode(), 3);
  EXPECT_NE(fatal.err().find("] api-token flag required.\n"), std::string::npos) << fatal.err();
  Probe quiet(dir_, {"catch", "throw", "0"});
  EXPECT_EQ(quiet.exitCode(), 125);
  EXPECT_EQ(quiet.err(), "");
}

TEST_F(ProcessTest, CrashSignalsWriteTheSignalAndAStack) {
  struct Case {
    const char* kind;
    int sig;
    const char* name;
  };
  for (const Case c : {Case{"segv", SIGSEGV, "SIGSEGV"}, Case{"abort", SIGABRT, "SIGABRT"},
                       Case{"fpe", SIGFPE, "SIGFPE"}}) {
    SCOPED_TRACE(c.kind);
    Probe p(dir_, {"crash", c.kind});
    int status = p.wait();
    // The handler may report the crash but must still let the signal end the process: a parent has
    // to see a death by signal, and an ordinary exit fails here.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_NE(p.err().find(c.name), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("main"), std::string::npos) << p.err();
  }
}

TEST_F(ProcessTest, OpenByTypeFileCapturesStandardStreams) {
  fs::path logdir = dir_ / "logs";
  fs::create_directories(logdir);
  // The untidy directory ending must still lead to the plain log path read below. The numbers are
  // the size limit in megabytes, the backup count and level 4, INFO.
  Probe p(dir_, {"open", "file", (logdir.string() + "//./"), "qv-docdb-control", "50", "5", "4"});
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.out(), "");
  std::string log = qv::testing::ReadWholeFile(logdir / "qv-docdb-control.log");
  // The match spans the whole file, so the debug line must be absent at level 4. The stray lines
  // carry no header because the probe writes them straight to descriptors 2 and 1, which only a
  // redirection of those descriptors brings into the log.
  EXPECT_TRUE(std::regex_match(
      log,
      std::regex(kHeader + R"(\[INFO\] pid\[\d+\] opened file\nstray stderr\nstray stdout\n)")))
      << log;
}

TEST_F(ProcessTest, OpenByTypeFailures) {
  struct Case {
    std::string type, dir;
    std::string want;  // regular expression for standard error
  };
  fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  // In the last case a plain file stands where the directory should be, so opening a path below it
  // fails even for root, whom permission bits would not stop.
  const Case cases[] = {
      {"console", dir_.string(),
       kHeader + R"(\[FATAL\] pid\[\d+\] illegal value for --log-type:console\n)"},
      {"", dir_.string(), kHeader + R"(\[FATAL\] pid\[\d+\] illegal value for --log-type:\n)"},
      {"file", file.string(),
       kHeader +
           R"(\[FATAL\] pid\[\d+\] open .*/plain-file/qv-docdb-control.log: not a directory\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Probe p(dir_, {"open", c.type, c.dir, "qv-docdb-control", "50", "5", "4"});
    EXPECT_EQ(p.exitCode(), 1);
    // Matching all of standard error also shows that OpenByType does not return on failure, since
    // the probe would otherwise go on to write its stray line there.
    EXPECT_TRUE(std::regex_match(p.err(), std::regex(c.want))) << p.err();
  }
}

TEST_F(ProcessTest, OpenByTypeSyslog) {
  std::string sock = (dir_ / "log").string();
  int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Probe p(dir_, {"open", "syslog", dir_.string(), "qv-docdb-control", "50", "5", "4", sock});
  EXPECT_EQ(p.exitCode(), 0);
  char buf[512];
  // The probe has already exited, so its datagram is queued by now. Without waiting, a missing one
  // fails the test instead of hanging it.
  ssize_t n = recv(srv, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string pid = std::to_string(p.pid());
  // The pid appears twice, in the syslog tag and in the logger's own prefix. The day may be padded
  // with a space, and the logger's date and time must not follow the tag.
  EXPECT_TRUE(std::regex_match(
      std::string(buf, n),
      std::regex(R"(<6>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} qv-docdb-control\[)" + pid +
                 R"(\]: \[INFO\] pid\[)" + pid + R"(\] opened syslog\n)")))
      << std::string(buf, n);
  EXPECT_EQ(p.err(), "stray stderr\n");  // standard error is not captured
  close(srv);

  // No socket exists at this path. The fatal line still reaches standard error, so the failed
  // attempt must not have replaced that destination.
  Probe none(dir_, {"open", "syslog", dir_.string(), "qv-docdb-control", "50", "5", "4",
                    sock + "-missing"});
  EXPECT_EQ(none.exitCode(), 1);
  EXPECT_TRUE(std::regex_match(
      none.err(), std::regex(kHeader + R"(\[FATAL\] pid\[\d+\] Unix syslog delivery error\n)")))
      << none.err();
}

TEST_F(ProcessTest, OpenByTypeStderrSetsTheLevel) {
  Probe p(dir_, {"open", "stderr", dir_.string(), "qv-docdb-control", "50", "5", "3"});
  EXPECT_EQ(p.exitCode(), 0);
  // The stray line is a direct write to the descriptor, so the level has no hold on it.
  EXPECT_EQ(p.err(), "stray stderr\n");  // INFO and DEBUG lines filtered at level 3
  Probe d(dir_, {"open", "stderr", dir_.string(), "qv-docdb-control", "50", "5", "6"});
  EXPECT_EQ(d.exitCode(), 0);
  EXPECT_TRUE(std::regex_match(
      d.err(), std::regex(kHeader + R"(\[INFO\] pid\[\d+\] opened stderr\n)" + kHeader +
                          R"(\[DEBUG\] pid\[\d+\] debug line\nstray stderr\n)")))
      << d.err();
  // The directory and name were passed along too, but with this type they must not create a log
  // file.
  EXPECT_FALSE(fs::exists(dir_ / "qv-docdb-control.log"));
}

}  // namespace

// Fatal exits, failure capture, the log destination and the process lock,
// each in a real process (the probe program), checked by exit status and
// output.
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

#include "locking/lock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the probe: standard output and error go to files, standard
// input is a pipe that the test closes to let a "lock" probe finish.
class Probe {
 public:
  Probe(const fs::path& dir, std::vector<std::string> args,
        std::map<std::string, std::string> env = {}, int stderr_fd = -1)
      : out_(dir / ("out-" + std::to_string(counter_))),
        err_(dir / ("err-" + std::to_string(counter_))) {
    ++counter_;
    int in[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);  // only the dup'ed stdin survives exec
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = stderr_fd >= 0 ? stderr_fd : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, STDOUT_FILENO);
      dup2(e, STDERR_FILENO);
      unsetenv("__QV_SUPERVISOR");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(PROBE_PATH)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(PROBE_PATH, argv.data());
      _exit(127);
    }
    close(in[0]);
    stdin_ = in[1];
  }
  ~Probe() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
  }

  void closeStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  // Waits up to `limit` for the exit; returns the raw wait status, or -1
  // after killing a probe that hung.
  int wait(std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  int exitCode(std::chrono::seconds limit = 20s) {
    int s = wait(limit);
    return s >= 0 && WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  }
  // Waits until the probe has written `text` on standard output.
  bool waitForOutput(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  pid_t pid() const { return pid_; }

 private:
  static inline int counter_ = 0;
  fs::path out_, err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool waited_ = false;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("proctest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// "2026/12/14 05:12:46 " at the start of a logged line.
const std::string kHeader = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(ProcessTest, FatallnExitCodesAndLine) {
  struct Case {
    const char* code;
    const char* level;
    int want_code;
    bool written;
  };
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
  close(fds[1]);
  int status = p.wait(30s);
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 6);
  EXPECT_EQ(p.out(), "due at 5s\n");
}

TEST_F(ProcessTest, CatchFailureLogsPanicLineAndExits125) {
  struct Case {
    const char* kind;
    const char* text;
    const char* frame;  // a function of the failing code that the stack must show
  };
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
    if (std::string(c.kind) == "panic") {
      // The Panic family's own line comes first, tagged FATAL as well.
      EXPECT_TRUE(std::regex_search(err, std::regex(R"(\[FATAL\] pid\[\d+\] bad thing 7\n)")))
          << err;
    }
  }
}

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
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.sig);
    EXPECT_NE(p.err().find(c.name), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("main"), std::string::npos) << p.err();
  }
}

TEST_F(ProcessTest, OpenByTypeFileCapturesStandardStreams) {
  fs::path logdir = dir_ / "logs";
  fs::create_directories(logdir);
  Probe p(dir_, {"open", "file", (logdir.string() + "//./"), "qv-docdb-control", "50", "5", "4"});
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(p.err(), "");
  EXPECT_EQ(p.out(), "");
  std::string log = readFile(logdir / "qv-docdb-control.log");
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
    EXPECT_TRUE(std::regex_match(p.err(), std::regex(c.want))) << p.err();
  }
}

TEST_F(ProcessTest, OpenByTypeSyslog) {
  std::string sock = (dir_ / "log").string();
  int srv = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Probe p(dir_, {"open", "syslog", dir_.string(), "qv-docdb-control", "50", "5", "4", sock});
  EXPECT_EQ(p.exitCode(), 0);
  char buf[512];
  ssize_t n = recv(srv, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string pid = std::to_string(p.pid());
  EXPECT_TRUE(std::regex_match(
      std::string(buf, n),
      std::regex(R"(<6>[A-Z][a-z]{2} [ \d]\d \d{2}:\d{2}:\d{2} qv-docdb-control\[)" + pid +
                 R"(\]: \[INFO\] pid\[)" + pid + R"(\] opened syslog\n)")))
      << std::string(buf, n);
  EXPECT_EQ(p.err(), "stray stderr\n");  // standard error is not captured
  close(srv);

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
  EXPECT_EQ(p.err(), "stray stderr\n");  // INFO and DEBUG lines filtered at level 3
  Probe d(dir_, {"open", "stderr", dir_.string(), "qv-docdb-control", "50", "5", "6"});
  EXPECT_EQ(d.exitCode(), 0);
  EXPECT_TRUE(std::regex_match(
      d.err(), std::regex(kHeader + R"(\[INFO\] pid\[\d+\] opened stderr\n)" + kHeader +
                          R"(\[DEBUG\] pid\[\d+\] debug line\nstray stderr\n)")))
      << d.err();
  EXPECT_FALSE(fs::exists(dir_ / "qv-docdb-control.log"));
}

TEST_F(ProcessTest, LockBetweenTwoProcesses) {
  fs::path lockdir = dir_ / "lock" / "nimbrel";
  Probe first(dir_, {"lock", lockdir.string(), "qv-docdb-control", "1234"});
  ASSERT_TRUE(first.waitForOutput("locked\n"));
  struct stat st;
  ASSERT_EQ(stat((lockdir / "qv-docdb-control_1234").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(stat(lockdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Probe second(dir_, {"lock", lockdir.string(), "qv-docdb-control", "1234"});
  EXPECT_EQ(second.exitCode(), 5);
  EXPECT_TRUE(std::regex_match(
      second.err(), std::regex("another instance appears to be running\n" + kHeader +
                               R"(\[WARN\] pid\[\d+\] cannot take the process lock: lock )" +
                               (lockdir / "qv-docdb-control_1234").string() +
                               ": resource temporarily unavailable\n")))
      << second.err();
  EXPECT_EQ(second.out(), "");

  // Another host ID uses another file.
  Probe other(dir_, {"lock", lockdir.string(), "qv-docdb-control", "99"});
  ASSERT_TRUE(other.waitForOutput("locked\n"));
  other.closeStdin();
  EXPECT_EQ(other.exitCode(), 0);

  // The first still holds its lock; once it is gone the file stays and the
  // next instance gets the lock.
  first.closeStdin();
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_TRUE(fs::exists(lockdir / "qv-docdb-control_1234"));
  Probe third(dir_, {"lock", lockdir.string(), "qv-docdb-control", "1234"});
  ASSERT_TRUE(third.waitForOutput("locked\n"));
  third.closeStdin();
  EXPECT_EQ(third.exitCode(), 0);
}

TEST_F(ProcessTest, KilledHolderDoesNotBlockTheNextStart) {
  Probe first(dir_, {"lock", dir_.string(), "agent", "7"});
  ASSERT_TRUE(first.waitForOutput("locked\n"));
  kill(first.pid(), SIGKILL);
  first.wait();
  Probe next(dir_, {"lock", dir_.string(), "agent", "7"});
  ASSERT_TRUE(next.waitForOutput("locked\n"));
  next.closeStdin();
  EXPECT_EQ(next.exitCode(), 0);
}

TEST_F(ProcessTest, SupervisorChildTakesNoLock) {
  Probe holder(dir_, {"lock", dir_.string(), "agent", "1"});
  ASSERT_TRUE(holder.waitForOutput("locked\n"));
  // A non-empty value bypasses the lock; an empty one counts as not set.
  Probe child(dir_, {"lock", (dir_ / "sup").string(), "agent", "1"}, {{"__QV_SUPERVISOR", "1"}});
  ASSERT_TRUE(child.waitForOutput("locked\n"));
  child.closeStdin();
  EXPECT_EQ(child.exitCode(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "sup"));
  Probe empty(dir_, {"lock", dir_.string(), "agent", "1"}, {{"__QV_SUPERVISOR", ""}});
  EXPECT_EQ(empty.exitCode(), 5);
  holder.closeStdin();
  EXPECT_EQ(holder.exitCode(), 0);
}

TEST_F(ProcessTest, IsSupervisorChildLogsOnceAtDebug) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* level;
    std::string out, err;
  };
  const Case cases[] = {
      {{{"__QV_SUPERVISOR", "yes"}},
       "6",
       "true true\n",
       kHeader + R"(\[DEBUG\] pid\[\d+\] IsSupervisorChild true\n)"},
      {{}, "6", "false false\n", kHeader + R"(\[DEBUG\] pid\[\d+\] IsSupervisorChild false\n)"},
      {{{"__QV_SUPERVISOR", "yes"}}, "4", "true true\n", ""},
  };
  for (const auto& c : cases) {
    Probe p(dir_, {"supervisor", c.level}, c.env);
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_TRUE(std::regex_match(p.err(), std::regex(c.err))) << p.err();
  }
}

TEST_F(ProcessTest, LockDirectoryFailures) {
  fs::path file = dir_ / "plain-file";
  std::ofstream(file) << "x";
  // The directory cannot be created: a fatal log naming it, exit 1.
  fs::path uncreatable = file / "nimbrel";
  Probe p(dir_, {"lock", uncreatable.string(), "agent", "1"});
  EXPECT_EQ(p.exitCode(), 1);
  EXPECT_TRUE(std::regex_match(
      p.err(),
      std::regex(kHeader + R"(\[FATAL\] pid\[\d+\] error creating locking directory \()" +
                 uncreatable.string() + R"(\): mkdir )" + file.string() + ": not a directory\n")))
      << p.err();

  // The lock file cannot be opened: exit 5. A directory where the lock file
  // should be stands in for an unwritable directory when running as root.
  fs::create_directories(dir_ / "blocked" / "agent_1");
  Probe q(dir_, {"lock", (dir_ / "blocked").string(), "agent", "1"});
  EXPECT_EQ(q.exitCode(), 5);
  EXPECT_TRUE(std::regex_match(
      q.err(), std::regex("another instance appears to be running\n" + kHeader +
                          R"(\[WARN\] pid\[\d+\] cannot take the process lock: open )" +
                          (dir_ / "blocked" / "agent_1").string() + ": is a directory\n")))
      << q.err();

  // A directory as long as the system can open is made level by level (the
  // lock file's longer path then cannot be opened: exit 5); one byte longer
  // is refused before anything is made, its name cut short in the line.
  std::string longest = (dir_ / "deep").string();
  while (longest.size() + 101 <= qv::locking::kMaxLockDirBytes)
    longest += "/" + std::string(100, 'a');
  longest += "/" + std::string(qv::locking::kMaxLockDirBytes - longest.size() - 1, 'b');
  ASSERT_EQ(longest.size(), qv::locking::kMaxLockDirBytes);
  Probe at(dir_, {"lock", longest, "agent", "1"});
  EXPECT_EQ(at.exitCode(), 5);
  EXPECT_TRUE(fs::is_directory(longest));
  EXPECT_NE(at.err().find("agent_1: file name too long\n"), std::string::npos) << at.err();
  fs::remove_all(dir_ / "deep");
  Probe past(dir_, {"lock", longest + "b", "agent", "1"});
  EXPECT_EQ(past.exitCode(), 1);
  EXPECT_EQ(past.err().substr(past.err().find("[FATAL]")),
            "[FATAL] pid[" + std::to_string(past.pid()) + "] error creating locking directory (" +
                longest.substr(0, 64) + "...): longer than 4095 bytes\n");
  EXPECT_FALSE(fs::exists(dir_ / "deep"));

  if (geteuid() != 0) {
    fs::path ro = dir_ / "readonly";
    fs::create_directories(ro);
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    Probe r(dir_, {"lock", ro.string(), "agent", "1"});
    EXPECT_EQ(r.exitCode(), 5);
    EXPECT_NE(r.err().find("another instance appears to be running\n"), std::string::npos);
    EXPECT_NE(r.err().find("agent_1: permission denied\n"), std::string::npos) << r.err();
  }
}

}  // namespace

// The per-host lock, taken by real processes (the lock probe), checked by
// exit status, output and the files left behind.
#include "locking/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "testing/probe_process.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The lock probe: "lock <dir> <name> <host-id>" takes the lock, writes
// "locked" and holds it until its standard input closes; "supervisor
// <level>" asks twice whether it runs under a supervisor.
class Probe : public qv::testing::ProbeProcess {
 public:
  Probe(const fs::path& dir, std::vector<std::string> args,
        std::map<std::string, std::string> env = {})
      : ProbeProcess(LOCK_PROBE_PATH, dir, std::move(args), std::move(env)) {}
};

class LockTest : public ::testing::Test {
 protected:
  qv::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

// "2026/12/14 05:12:46 " at the start of a logged line.
const std::string kHeader = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST_F(LockTest, LockBetweenTwoProcesses) {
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

TEST_F(LockTest, KilledHolderDoesNotBlockTheNextStart) {
  Probe first(dir_, {"lock", dir_.string(), "agent", "7"});
  ASSERT_TRUE(first.waitForOutput("locked\n"));
  kill(first.pid(), SIGKILL);
  first.wait();
  Probe next(dir_, {"lock", dir_.string(), "agent", "7"});
  ASSERT_TRUE(next.waitForOutput("locked\n"));
  next.closeStdin();
  EXPECT_EQ(next.exitCode(), 0);
}

TEST_F(LockTest, SupervisorChildTakesNoLock) {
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

TEST_F(LockTest, IsSupervisorChildLogsOnceAtDebug) {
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

TEST_F(LockTest, LockDirectoryFailures) {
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

/*
 * Runs the log writer against real files in a directory made for the test and compares the names
 * and contents left there. A manual clock stands still until a test advances it, so backup stamps
 * can be compared as exact strings. Many tests set MaxSize to 4 and write "abc\n", which is four
 * bytes: the first write fills the live file and the next one needs a rotation. Backups from an
 * earlier run are faked with touch before the writer is opened, because the tests check what it
 * learns from the disk. The form of a backup suffix is also checked on plain strings, without
 * files.
 */
#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::logfile {
namespace {

namespace fs = std::filesystem;

std::chrono::system_clock::time_point at(int64_t unix_seconds) {
  return std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unix_seconds));
}
// 2026-12-14 05:12:46 UTC: backups are stamped "20261214.0512".
constexpr int64_t kT0 = 1797225166;

// Gives each test its own directory, live file path and clock. Writers are locals of the tests, so
// they are gone before TearDown removes the directory and before clock_ is destroyed.
class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name together keep tests that run at the same time in separate
    // processes out of each other's directories.
    dir_ = fs::temp_directory_path() /
           ("logfiletest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run can leave its directory behind and process IDs are reused, so leftovers go
    // first; a stale backup would change the names the tests expect.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = (dir_ / "agent.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<logFileWriter> open(Options o) {
    auto w = logFileWriter::New(file_, o, clock_);
    // EXPECT is used because gtest's ASSERT macros return without a value and so only fit void
    // functions.
    EXPECT_TRUE(w.ok()) << w.status().message();
    return w.ok() ? std::move(w).value() : nullptr;
  }
  // Names in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    // directory_iterator gives entries in no specified order, so the sort is what lets tests
    // compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  // A file that does not exist also reads as "", so a test that expects an empty file must check
  // its presence separately.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The fixed content lets a test see later that the file was not rewritten.
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "old\n"; }

  fs::path dir_;
  std::string file_;
  // Starts at 05:12:46, so a test can advance it by up to 13 seconds without reaching a new stamp.
  kit::ManualClock clock_{at(kT0)};
};

TEST_F(LogfileTest, RotatesBeforeAWriteWouldPassMaxSize) {
  auto w = open({.MaxSize = 20});
  ASSERT_TRUE(w->Write("0123456789\n").ok());  // 11 bytes
  ASSERT_TRUE(w->Write("abcdefgh\n").ok());    // 20: exactly the limit, no rotation
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log"}));
  ASSERT_TRUE(w->Write("x\n").ok());  // would be 22: rotate first
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20261214.0512"}));
  // Both earlier lines went to the backup together, and the line that caused the rotation is alone
  // in the new file.
  EXPECT_EQ(read(file_ + ".20261214.0512"), "0123456789\nabcdefgh\n");
  EXPECT_EQ(read(file_), "x\n");
}

TEST_F(LogfileTest, LineLargerThanMaxSizeIsNeverSplit) {
  auto w = open({.MaxSize = 5});
  std::string big = "a line longer than the limit\n";
  // The line has 29 bytes against a limit of 5. The size check comes out over the limit even for
  // an empty live file, so one rotation happens and then the line is written whole.
  ASSERT_TRUE(w->Write(big).ok());
  // The empty file went to a backup; the whole line is in the new file.
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20261214.0512"}));
  // The list of names above proves that this file exists; the read alone would give "" for a
  // missing one too.
  EXPECT_EQ(read(file_ + ".20261214.0512"), "");
  EXPECT_EQ(read(file_), big);
}

TEST_F(LogfileTest, NoRotationWithoutMaxSize) {
  auto w = open({.MaxSize = 0});
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->Write("some log line\n").ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log"}));
  // 1000 lines of 14 bytes each, all in the one file.
  EXPECT_EQ(fs::file_size(file_), 14000u);
}

TEST_F(LogfileTest, CollisionsWithinAMinuteCountUpAndANewMinuteResets) {
  auto w = open({.MaxSize = 4});
  // The first write fills the empty file. The second, third and fourth each rotate first, giving
  // the plain stamp, then index 1, then index 2.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Write("abc\n").ok());
  clock_.Advance(std::chrono::minutes(1));  // 05:13
  // The fourth line still fills the live file, so this write rotates as well, now under the 0513
  // stamp and without an index.
  ASSERT_TRUE(w->Write("abc\n").ok());
  EXPECT_EQ(names(), (std::vector<std::string>{
                         "agent.log", "agent.log.20261214.0512", "agent.log.20261214.0512.1",
                         "agent.log.20261214.0512.2", "agent.log.20261214.0513"}));
}

TEST_F(LogfileTest, RestartContinuesTheCounterFromDisk) {
  touch("agent.log.20261214.0512");
  // Indexes 1 and 2 are free, but the next backup must be 4: the counter goes on from the highest
  // index of the minute and does not fill gaps.
  touch("agent.log.20261214.0512.3");
  // Belongs to another minute, so its index 9 must not push the 0512 counter to 10.
  touch("agent.log.20261214.0511.9");
  auto w = open({.MaxSize = 4});
  // Only fills the live file; the two writes after it are the ones that rotate.
  ASSERT_TRUE(w->Write("abc\n").ok());
  ASSERT_TRUE(w->Write("abc\n").ok());
  EXPECT_TRUE(fs::exists(file_ + ".20261214.0512.4"));
  ASSERT_TRUE(w->Write("abc\n").ok());
  EXPECT_TRUE(fs::exists(file_ + ".20261214.0512.5"));
}

// An index that cannot be counted past is left alone; the counter never
// wraps round to a negative name.
TEST_F(LogfileTest, BackupIndexAtItsLimitIsNeverIncremented) {
  // The index is the largest signed 64-bit value, so adding one to it would overflow.
  touch("agent.log.20261214.0512.9223372036854775807");
  {
    auto w = open({.MaxSize = 4});
    // A name with the last possible index is not listed as a backup, which is why the first
    // rotation below gets the plain stamp as if the minute were unused.
    EXPECT_TRUE(w->backups().empty());
    ASSERT_TRUE(w->Write("abc\n").ok());
    ASSERT_TRUE(w->Write("abc\n").ok());
    EXPECT_TRUE(fs::exists(file_ + ".20261214.0512"));
  }
  // One below the limit: the next backup takes the last index, and the one
  // after that has no name left in this minute, so the live file keeps the
  // lines until the next minute.
  for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
  // This index is still counted as a backup, so the next one is 9223372036854775807.
  touch("agent.log.20261214.0512.9223372036854775806");
  auto w = open({.MaxSize = 4});
  ASSERT_TRUE(w->Write("abc\n").ok());
  ASSERT_TRUE(w->Write("abc\n").ok());
  // The second write took the last index. This one finds no free name, yet it succeeds: the live
  // file grows to 8 bytes, past its limit of 4, and no line is lost.
  ASSERT_TRUE(w->Write("abc\n").ok());
  EXPECT_EQ(names(),
            (std::vector<std::string>{"agent.log", "agent.log.20261214.0512.9223372036854775806",
                                      "agent.log.20261214.0512.9223372036854775807"}));
  EXPECT_EQ(read(file_), "abc\nabc\n");
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(w->Write("abc\n").ok());
  // The new minute has free names again, so the overfull file is rotated with both of its lines.
  EXPECT_EQ(read(file_ + ".20261214.0513"), "abc\nabc\n");
}

// Each case starts with three old backups and makes a fourth by rotating. A limit of 0 keeps them
// all, and a limit of n keeps the n newest.
TEST_F(LogfileTest, PruningByMaxBackups) {
  struct Case {
    int64_t max_backups;
    std::vector<std::string> want;
  };
  // Age follows the stamp and then the index, so 0100.1 is newer than 0100. With a limit of 2, the
  // backups kept are 0512 and 0100.1.
  const std::vector<std::string> old = {"agent.log.20261213.0900", "agent.log.20261214.0100",
                                        "agent.log.20261214.0100.1"};
  const Case cases[] = {
      {0,
       {"agent.log", "agent.log.20261213.0900", "agent.log.20261214.0100",
        "agent.log.20261214.0100.1", "agent.log.20261214.0512"}},
      {1, {"agent.log", "agent.log.20261214.0512"}},
      {2, {"agent.log", "agent.log.20261214.0100.1", "agent.log.20261214.0512"}},
      {3,
       {"agent.log", "agent.log.20261214.0100", "agent.log.20261214.0100.1",
        "agent.log.20261214.0512"}},
      {9,
       {"agent.log", "agent.log.20261213.0900", "agent.log.20261214.0100",
        "agent.log.20261214.0100.1", "agent.log.20261214.0512"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_backups);
    // The cases share one directory, so what the last case left must go before the old names are
    // made again.
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    for (const auto& n : old) touch(n);
    auto w = open({.MaxSize = 4, .MaxBackups = c.max_backups});
    ASSERT_TRUE(w->Write("abc\n").ok());
    ASSERT_TRUE(w->Write("abc\n").ok());
    EXPECT_EQ(names(), c.want);
  }
}

TEST_F(LogfileTest, MaxBackupsOneKeepsOnlyTheNewestAcrossCollisions) {
  auto w = open({.MaxSize = 4, .MaxBackups = 1});
  // Three rotations produce the plain stamp, then 1, then 2. Pruning frees the earlier names, but
  // they are not used again, so the survivor carries index 2.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w->Write("abc\n").ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.20261214.0512.2"}));
}

TEST_F(LogfileTest, FilesMatchingTheWildcardButNotTheFormAreNeverTouched) {
  // Each name starts like a backup and breaks the form in one place, such as a letter in the date,
  // a fifth digit in the time or a dot with no index after it.
  const std::vector<std::string> strangers = {
      "agent.log.old.backup1",
      "agent.log.20261214.0512x",
      "agent.log.2026121x.0512",
      "agent.log.20261214.0512.",
      "agent.log.20261214.05123",
      "agent.log.20261214.0512.1a",
      "agent.log.20261214.0512.99999999999999999999999",  // index too large to read
  };
  for (const auto& n : strangers) touch(n);
  auto w = open({.MaxSize = 4, .MaxBackups = 1});
  EXPECT_TRUE(w->backups().empty());
  ASSERT_TRUE(w->Write("abc\n").ok());
  ASSERT_TRUE(w->Write("abc\n").ok());
  // Three writes make two rotations, so with a limit of 1 the pruning really has a backup to
  // delete while the strangers lie beside it.
  ASSERT_TRUE(w->Write("abc\n").ok());
  for (const auto& n : strangers) EXPECT_TRUE(fs::exists(dir_ / n)) << n;
  EXPECT_EQ(read((dir_ / "agent.log.old.backup1").string()), "old\n");
}

TEST_F(LogfileTest, BackupsListNewestFirstAndNames) {
  // Index 10 must come before 2, which a comparison as text would get wrong. The other.log name
  // has a valid suffix but belongs to a different live file.
  for (const char* n :
       {"agent.log.20261214.0512", "agent.log.20261214.0512.10", "agent.log.20261214.0512.2",
        "agent.log.20251231.2359", "other.log.20261214.0600"})
    touch(n);
  auto w = open({});
  std::vector<backupInfo> want = {
      {"20261214.0512", 10}, {"20261214.0512", 2}, {"20261214.0512", 0}, {"20251231.2359", 0}};
  EXPECT_EQ(w->backups(), want);
  // Index 0 stands for the plain stamp and is left out of the name.
  EXPECT_EQ(w->backupName({"20261214.0512", 0}), file_ + ".20261214.0512");
  EXPECT_EQ(w->backupName({"20261214.0512", 3}), file_ + ".20261214.0512.3");
}

TEST_F(LogfileTest, MovedOrDeletedLiveFileIsRecreatedWithoutRotation) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "deleted" : "moved");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    // The limit is far above the few bytes written, so a new live file can only come from the
    // writer noticing that its path is gone.
    auto w = open({.MaxSize = 1000});
    ASSERT_TRUE(w->Write("first\n").ok());
    if (remove) {
      fs::remove(file_);
    } else {
      // The writer's descriptor still points to the moved file. Without a check of the path, the
      // second line would end up in agent.log.1.
      fs::rename(file_, file_ + ".1");
    }
    ASSERT_TRUE(w->Write("second\n").ok());
    EXPECT_EQ(read(file_), "second\n");
    if (!remove) {
      EXPECT_EQ(read(file_ + ".1"), "first\n");
      EXPECT_EQ(names(), (std::vector<std::string>{"agent.log", "agent.log.1"}));
    } else {
      EXPECT_EQ(names(), (std::vector<std::string>{"agent.log"}));
    }
  }
}

TEST_F(LogfileTest, VanishedDirectoryLosesLinesThenRecovers) {
  auto sub = dir_ / "sub";
  fs::create_directories(sub);
  std::string path = (sub / "agent.log").string();
  // No rotation happens here, so no stamp is needed and the test's clock is not passed.
  auto w = logFileWriter::New(path, {.MaxSize = 100});
  ASSERT_TRUE(w.ok());
  fs::remove_all(sub);
  Status s = (*w)->Write("lost\n");
  EXPECT_EQ(s.message(), "open " + path + ": no such file or directory");
  // The same open error again shows that a failed write leaves the writer usable and that the next
  // write tries the path anew.
  EXPECT_EQ((*w)->Write("lost too\n").message(), s.message());
  fs::create_directories(sub);
  ASSERT_TRUE((*w)->Write("back\n").ok());
  // Lines that failed are not kept for later; only the new one is in the file.
  EXPECT_EQ(read(path), "back\n");
}

TEST_F(LogfileTest, FullDiskLosesTheLineAndKeepsGoing) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // Linux lets /dev/full be opened but fails every write with "no space left on device". MaxSize 0
  // keeps rotation away from the device.
  auto w = logFileWriter::New("/dev/full", {.MaxSize = 0});
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_EQ((*w)->Write("lost\n").message(), "write /dev/full: no space left on device");
  EXPECT_EQ((*w)->Write("lost too\n").message(), "write /dev/full: no space left on device");
}

TEST_F(LogfileTest, NewFailsOnMissingDirectory) {
  // The file is opened in New itself and its directory is not created, so a bad path shows up here
  // and not at the first write.
  auto w = logFileWriter::New((dir_ / "missing" / "agent.log").string(), {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().message(),
            "open " + (dir_ / "missing" / "agent.log").string() + ": no such file or directory");
}

TEST_F(LogfileTest, CreatedWithMode0640AndCloseOnExec) {
  // The mask is set so that the result does not depend on the caller's environment. 0640 loses
  // nothing to 022, while a file made with 0666 would show up as 0644.
  mode_t old = umask(022);
  auto w = open({});
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Close-on-exec keeps the descriptor out of programs that the process starts.
  EXPECT_NE(fcntl(w->fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(w->fd(), F_GETFL) & O_APPEND, 0);
}

TEST_F(LogfileTest, AppendsToAnExistingFile) {
  std::ofstream(file_) << "kept\n";
  auto w = open({});
  ASSERT_TRUE(w->Write("added\n").ok());
  EXPECT_EQ(read(file_), "kept\nadded\n");
}

TEST_F(LogfileTest, CloseThenWriteReopens) {
  auto w = open({});
  ASSERT_TRUE(w->Close().ok());
  // A second Close reports an error instead of closing a descriptor number that may by then belong
  // to something else.
  EXPECT_EQ(w->Close().message(), "invalid argument");
  // Close does not end the writer's life: the next write opens the path again.
  ASSERT_TRUE(w->Write("again\n").ok());
  EXPECT_EQ(read(file_), "again\n");
}

// Standard error and output follow the live file, including after it was
// moved away from outside. The test's own descriptors are restored after.
TEST_F(LogfileTest, CapturesStandardErrorAndOutputIntoTheLiveFile) {
  // Capturing redirects descriptors 1 and 2 of the whole test process, and gtest prints its own
  // results through them.
  int saved_err = dup(STDERR_FILENO);
  int saved_out = dup(STDOUT_FILENO);
  {
    auto w = open({.MaxSize = 1000, .CaptureStderr = true, .CaptureStdout = true});
    ASSERT_TRUE(w->Write("logged\n").ok());
    // Plain write calls skip the stdio buffers, so the order of the lines in the file is the order
    // of the calls.
    ASSERT_EQ(write(STDERR_FILENO, "stray stderr\n", 13), 13);
    ASSERT_EQ(write(STDOUT_FILENO, "stray stdout\n", 13), 13);
    fs::rename(file_, file_ + ".moved");
    // This write finds the path gone, makes a new live file and turns both standard descriptors to
    // it, so the stray line after it lands in the new file.
    ASSERT_TRUE(w->Write("after move\n").ok());
    ASSERT_EQ(write(STDERR_FILENO, "stray again\n", 12), 12);
  }
  // Restored before the last checks, so that a failure message reaches the terminal and not the
  // log file.
  dup2(saved_err, STDERR_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_err);
  close(saved_out);
  EXPECT_EQ(read(file_ + ".moved"), "logged\nstray stderr\nstray stdout\n");
  EXPECT_EQ(read(file_), "after move\nstray again\n");
}

TEST(IsBackupSuffix, Form) {
  struct Case {
    const char* s;
    bool want;
  };
  // The form is eight digits, a dot, four digits and at most one index. Several bad cases have the
  // right length of 13, such as "2026121.05120" with its dot one place early, so length alone is
  // not enough.
  const Case cases[] = {
      {"20261214.0512", true},   {"20261214.0512.1", true}, {"20261214.0512.123", true},
      {"20261214.0512.", false}, {"2026121.05120", false},  {"20261214.051", false},
      {"20261214-0512", false},  {"old.backup1xx", false},  {"20261214.0512.1.2", false}};
  for (const auto& c : cases) EXPECT_EQ(IsBackupSuffix(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace qv::logfile

#include "qv-docdb-control-check/proc_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace qv::docdbcontrolcheck {
namespace {

TEST(FlockHoldersTest, HoldersOfThatFileOnly) {
  const dev_t dev = makedev(0xfd, 0x01);
  const std::string table =
      "1: POSIX  ADVISORY  WRITE 11 fd:01:4242 0 EOF\n"     // another kind of lock
      "2: FLOCK  ADVISORY  WRITE 22 fd:01:4242 0 EOF\n"     // the holder
      "2: -> FLOCK  ADVISORY  WRITE 33 fd:01:4242 0 EOF\n"  // a waiter
      "3: FLOCK  ADVISORY  WRITE 44 fd:02:4242 0 EOF\n"     // other device
      "4: FLOCK  ADVISORY  READ  55 fd:01:4243 0 EOF\n"     // other inode
      "5: FLOCK  ADVISORY  WRITE 66 zz:01:4242 0 EOF\n"     // unreadable device
      "6: FLOCK\n"                                          // cut short
      "7: FLOCK  ADVISORY  READ  77 fd:01:4242 0 EOF";      // a second holder, no newline
  EXPECT_EQ(FlockHolders(table, dev, 4242), (std::vector<int64_t>{22, 77}));
  EXPECT_TRUE(FlockHolders("", dev, 4242).empty());
}

// The kernel's own table names this process while it holds the lock, and
// no one once it lets go.
TEST(FlockHoldersTest, ReadsTheKernelsTable) {
  ::qv::testing::TempDir dir;
  const std::string path = dir.Write("lock", "");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto held = ReadFlockHolders("/proc/locks", st.st_dev, st.st_ino);
  ASSERT_TRUE(held.ok()) << held.status().message();
  ASSERT_EQ(held->size(), 1u);
  // The table shows the process ID as this process's namespace sees it,
  // or 0 when the holder lives in another one.
  EXPECT_TRUE(held->front() == ::getpid() || held->front() == 0) << held->front();
  ::flock(fd, LOCK_UN);
  auto free = ReadFlockHolders("/proc/locks", st.st_dev, st.st_ino);
  ASSERT_TRUE(free.ok());
  EXPECT_TRUE(free->empty());
  ::close(fd);
}

TEST(FlockHoldersTest, TableAtItsBoundIsReadAndPastItRefused) {
  ::qv::testing::TempDir dir;
  const std::string line = "1: FLOCK  ADVISORY  WRITE 22 fd:01:4242 0 EOF\n";
  std::string table = line;
  table.resize(kMaxProcLocksBytes, ' ');
  const std::string at = dir.Write("at", table);
  auto ok = ReadFlockHolders(at, makedev(0xfd, 0x01), 4242);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(*ok, (std::vector<int64_t>{22}));

  table.push_back(' ');
  const std::string past = dir.Write("past", table);
  auto refused = ReadFlockHolders(past, makedev(0xfd, 0x01), 4242);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "table of locks " + past + ": larger than 8 MiB");
}

}  // namespace
}  // namespace qv::docdbcontrolcheck

#include "core/kit/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/temp_dir.h"

namespace qv::kit {
namespace {

using namespace std::chrono_literals;

// A table of files from the world, each read under a 1 KiB, 300 ms limit:
// what came back and the text an error would carry.
TEST(ReadFileBounded, EveryKindOfFileEndsWithinItsLimits) {
  qv::testing::TempDir dir;
  constexpr size_t kMax = 1024;
  const std::string at_bound = dir.Write("at", std::string(kMax, 'a'));
  const std::string past_bound = dir.Write("past", std::string(kMax + 1, 'a'));
  const std::string empty = dir.Write("empty", "");
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0700), 0);
  struct Case {
    std::string path;
    size_t want_size;   // of bytes, when ok
    const char* error;  // nullptr: ok; else the text after "<path>: "
    bool absent;
  };
  const Case cases[] = {
      {at_bound, kMax, nullptr, false},
      {past_bound, 0, "larger than 1 KiB", false},
      {empty, 0, nullptr, false},
      {dir.Path("missing"), 0, "open: no such file or directory", true},
      {dir.Path("missing/below"), 0, "open: no such file or directory", true},
      {at_bound + "/below", 0, "open: not a directory", false},
      {dir.Path("sub"), 0, "read: is a directory", false},
      // A FIFO nobody writes to: the open does not block, the wait ends.
      {fifo, 0, "no end of data within 300ms", false},
      // A device that never ends: cut at the bound.
      {"/dev/zero", 0, "larger than 1 KiB", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto started = std::chrono::steady_clock::now();
    const FileRead f = ReadFileBounded(c.path, kMax, 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(f.absent(), c.absent);
    const Status s = f.Check("the file " + c.path);
    if (c.error == nullptr) {
      ASSERT_TRUE(f.ok()) << s.message();
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(f.bytes.size(), c.want_size);
    } else {
      EXPECT_FALSE(f.ok());
      EXPECT_EQ(s.message(), "the file " + c.path + ": " + c.error);
      EXPECT_TRUE(f.bytes.empty());
    }
  }
}

// A pipe whose writer takes its time (a shell's process substitution) is
// waited for, and read to its end.
TEST(ReadFileBounded, PipeWithASlowWriterIsReadToItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([w = fds[1]] {
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(::write(w, "abc", 3), 3);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(::write(w, "def", 3), 3);
    ::close(w);
  });
  const FileRead f = ReadFileBounded("/dev/fd/" + std::to_string(fds[0]), 1024, 5s);
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(f.bytes, "abcdef");
}

TEST(ReadFileBounded, BoundsReadAsPeopleWriteThem) {
  EXPECT_EQ(BytesText(64 << 10), "64 KiB");
  EXPECT_EQ(BytesText(4 << 20), "4 MiB");
  EXPECT_EQ(BytesText(1000), "1000 bytes");
  EXPECT_EQ(BytesText(1), "1 byte");
  EXPECT_EQ(LimitText(5000ms), "5s");
  EXPECT_EQ(LimitText(400ms), "400ms");
}

}  // namespace
}  // namespace qv::kit

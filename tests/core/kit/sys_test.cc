#include "core/kit/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qv::kit {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (a pipe's ends); the test owns whatever it does not
// hand to a UniqueFd.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  int fds[2] = {-1, -1};
};

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  Pipe p;
  {
    UniqueFd a(p.fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p.fds[0]);
    UniqueFd& same = b;
    b = std::move(same);  // self-move keeps it
    EXPECT_TRUE(isOpen(p.fds[0]));

    UniqueFd c(p.fds[1]);
    c = std::move(b);  // closes c's own descriptor, takes b's
    EXPECT_FALSE(isOpen(p.fds[1]));
    EXPECT_EQ(c.get(), p.fds[0]);
    EXPECT_TRUE(isOpen(p.fds[0]));
  }
  EXPECT_FALSE(isOpen(p.fds[0]));
}

TEST(UniqueFd, ReleaseHandsTheDescriptorBackAndResetReportsCloseErrors) {
  Pipe p;
  int kept;
  {
    UniqueFd a(p.fds[0]);
    kept = a.release();
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(a.reset(), 0);  // nothing held: nothing to close
  }
  EXPECT_EQ(kept, p.fds[0]);
  EXPECT_TRUE(isOpen(kept));

  UniqueFd b(kept);
  EXPECT_EQ(b.reset(p.fds[1]), 0);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_EQ(b.get(), p.fds[1]);

  ASSERT_EQ(::close(p.fds[1]), 0);  // closed behind its back
  errno = 0;
  EXPECT_EQ(b.reset(), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(b.valid());
}

TEST(RetryOnEintr, RepeatsOnlyInterruptedCalls) {
  struct Case {
    int interruptions;
    int final_errno;
    long final_result;
  } cases[] = {
      {0, 0, 7},         // success at once
      {3, 0, 7},         // interrupted, then success
      {2, EAGAIN, -1},   // interrupted, then another failure: returned as it is
      {0, ENOENT, -1},   // another failure is never repeated
  };
  for (const Case& c : cases) {
    int calls = 0;
    long r = RetryOnEintr([&]() -> long {
      ++calls;
      if (calls <= c.interruptions) {
        errno = EINTR;
        return -1;
      }
      errno = c.final_errno;
      return c.final_result;
    });
    EXPECT_EQ(r, c.final_result) << c.interruptions << " interruptions";
    EXPECT_EQ(calls, c.interruptions + 1) << c.interruptions << " interruptions";
    if (r < 0) {
      EXPECT_EQ(errno, c.final_errno);
    }
  }
}

TEST(RetryOnEintr, ReturnsTheDescriptorOfARealCall) {
  UniqueFd fd(RetryOnEintr([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }));
  EXPECT_TRUE(fd.valid());
  errno = 0;
  EXPECT_EQ(RetryOnEintr([] { return ::open("/nonexistent/x", O_RDONLY | O_CLOEXEC); }), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(ErrnoText, LowersTheFirstLetterUnlessAnAcronymStarts) {
  struct Case {
    int err;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {ECONNREFUSED, "connection refused"},
      {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},  // starts with an acronym: kept
      {EREMOTEIO, "remote I/O error"},
      {99999, "unknown error 99999"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
  EXPECT_EQ(ErrnoError("open /x/y", ENOENT).message(), "open /x/y: no such file or directory");
}

}  // namespace
}  // namespace qv::kit

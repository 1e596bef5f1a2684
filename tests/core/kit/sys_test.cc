/*
 * Exercises small helpers around system calls: ownership of a descriptor, repeating interrupted
 * calls, error texts and Unix socket addresses. The ownership tests ask the kernel whether a
 * descriptor is open instead of relying on the wrapper's own word. The address tests first compare
 * the bytes built, then bind to them, read the name back and connect.
 */
#include "core/kit/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace qv::kit {
namespace {

// F_GETFD changes nothing and fails on a number that is not open. A reused number would look open,
// so the tests open nothing between a close and its check.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors (a pipe's ends); the test owns whatever it does not
// hand to a UniqueFd.
struct Pipe {
  // ASSERT_EQ returns from its function and cannot be used in a constructor; if pipe2 fails, the
  // test goes on with the -1 values.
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
    // Moving through a reference avoids the warning compilers may give for a plain self-move.
    UniqueFd& same = b;
    b = std::move(same);  // self-move keeps it
    EXPECT_TRUE(isOpen(p.fds[0]));

    UniqueFd c(p.fds[1]);
    c = std::move(b);  // closes c's own descriptor, takes b's
    EXPECT_FALSE(isOpen(p.fds[1]));
    EXPECT_EQ(c.get(), p.fds[0]);
    EXPECT_TRUE(isOpen(p.fds[0]));
  }
  // Closed by c's destructor at the end of the block; a and b had been emptied by their moves.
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
  // The destructor of a has run by now, so a descriptor still open shows that release() gave up
  // ownership.
  EXPECT_TRUE(isOpen(kept));

  UniqueFd b(kept);
  EXPECT_EQ(b.reset(p.fds[1]), 0);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_EQ(b.get(), p.fds[1]);

  // Nothing may open a descriptor between this close and the reset() below: it could get the same
  // number, and reset() would then close it and succeed.
  ASSERT_EQ(::close(p.fds[1]), 0);  // closed behind its back
  errno = 0;
  EXPECT_EQ(b.reset(), -1);
  EXPECT_EQ(errno, EBADF);
  // A failed close empties the holder too; otherwise its destructor would close the number again,
  // when it might belong to something else.
  EXPECT_FALSE(b.valid());
}

TEST(RetryOnEintr, RepeatsOnlyInterruptedCalls) {
  struct Case {
    int interruptions;
    int final_errno;
    long final_result;
  } cases[] = {
      {0, 0, 7},        // success at once
      {3, 0, 7},        // interrupted, then success
      {2, EAGAIN, -1},  // interrupted, then another failure: returned as it is
      {0, ENOENT, -1},  // another failure is never repeated
  };
  for (const Case& c : cases) {
    int calls = 0;
    // The return type is spelled out because the two returns differ, int and long, and could not
    // be deduced.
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
    // With 2 interruptions and EAGAIN, calls 1 and 2 fail with EINTR and call 3 with EAGAIN, which
    // ends the loop: 3 calls.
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
      {ENOENT, "no such file or directory"}, {EACCES, "permission denied"},
      {ECONNREFUSED, "connection refused"},  {EIO, "input/output error"},
      {EDOTDOT, "RFS specific error"},  // starts with an acronym: kept
      {EREMOTEIO, "remote I/O error"},       {99999, "unknown error 99999"},
  };
  // The expected wording is glibc's apart from the first letter, so another C library may fail
  // here.
  for (const Case& c : cases) EXPECT_EQ(ErrnoText(c.err), c.text) << c.err;
  EXPECT_EQ(ErrnoError("open /x/y", ENOENT).message(), "open /x/y: no such file or directory");
}

TEST(MakeUnixAddress, PathsAndAbstractNamesUpToTheirBounds) {
  // On Linux sun_path has 108 bytes. A path gives one to its terminating zero, leaving 107; an
  // abstract name needs no terminator, so all 108 count, including the '@' that becomes a zero
  // byte.
  const std::string longest_path = "/" + std::string(kMaxUnixPathBytes - 1, 'p');
  const std::string longest_name = "@" + std::string(kMaxUnixAbstractBytes - 1, 'a');
  ASSERT_EQ(longest_path.size(), 107u);
  ASSERT_EQ(longest_name.size(), 108u);
  const struct {
    std::string name;
    std::string error;     // empty: built
    // Built with explicit lengths, because a string made from a bare literal stops at its first
    // zero byte. "/run/x.sock" is 11 characters plus the zero, hence 12.
    std::string sun_path;  // the bytes the length counts
  } cases[] = {
      {"/run/x.sock", "", std::string("/run/x.sock\0", 12)},
      {"relative.sock", "", std::string("relative.sock\0", 14)},
      {"@name", "", std::string("\0name", 5)},
      {"@", "", std::string("\0", 1)},
      {longest_path, "", longest_path + '\0'},
      {longest_path + "p", "socket path too long", ""},
      {longest_name, "", '\0' + longest_name.substr(1)},
      {longest_name + "a", "abstract socket name too long", ""},
      {"", "empty socket address", ""},
  };
  for (const auto& c : cases) {
    Result<UnixAddress> a = MakeUnixAddress(c.name);
    // A built address has an empty message, so this one comparison covers both outcomes.
    EXPECT_EQ(a.status().message(), c.error) << c.name;
    if (!a.ok()) continue;
    EXPECT_EQ(a->addr.sun_family, AF_UNIX);
    ASSERT_EQ(a->len, offsetof(sockaddr_un, sun_path) + c.sun_path.size()) << c.name;
    EXPECT_EQ(std::string(a->addr.sun_path, c.sun_path.size()), c.sun_path) << c.name;
  }
}

// The addresses work on real sockets at the longest names, and the kernel
// sees exactly the name: an abstract one with no zero bytes after it.
TEST(MakeUnixAddress, ListensAndConnectsAtTheLongestNames) {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir_template[] = "/tmp/qv-unix-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::string path = dir + "/";
  // Pads to exactly the bound: the directory and slash take 20 bytes, so 87 are added to reach
  // 107.
  path += std::string(kMaxUnixPathBytes - path.size(), 's');
  // The process id keeps test runs going on at the same time from binding the same abstract name.
  std::string abstract = "@qv-kit-test-" + std::to_string(::getpid()) + "-";
  abstract += std::string(kMaxUnixAbstractBytes - abstract.size(), 'n');
  for (const std::string& name : {path, abstract}) {
    Result<UnixAddress> a = MakeUnixAddress(name);
    ASSERT_TRUE(a.ok()) << a.status().message();
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(listener.get(), a->get(), a->len), 0) << ErrnoText(errno);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    sockaddr_un bound{};
    socklen_t bound_len = sizeof bound;
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len), 0);
    // The kernel's length covers the whole address, so the bytes before sun_path are taken off to
    // leave the name.
    const size_t name_bytes = bound_len - offsetof(sockaddr_un, sun_path);
    std::string seen(bound.sun_path, name_bytes);
    if (!seen.empty() && seen[0] == '\0') seen[0] = '@';
    if (!seen.empty() && seen.back() == '\0') seen.pop_back();  // a path's terminator
    EXPECT_EQ(seen, name);

    Result<UnixAddress> again = MakeUnixAddress(name);
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection from the listen backlog, so one thread can play both
    // ends without an accept.
    EXPECT_EQ(::connect(client.get(), again->get(), again->len), 0) << ErrnoText(errno);
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace qv::kit

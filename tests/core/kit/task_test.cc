/*
 * Checks that a task runs its function on a named thread, that an exception escaping it ends the
 * process, and that errors keep their message when wrapped or held in a result.
 */
#include "core/kit/task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/kit/status.h"

namespace qv::kit {
namespace {

TEST(Task, RunsOnANamedThreadAndJoins) {
  std::atomic<bool> ran{false};
  std::string name;
  Task t = Task::Start("kit-test-task", [&] {
    // Linux allows 15 characters and a zero; this name has 13.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    ran = true;
  });
  // Joining also makes the plain string written by the thread ready to read here.
  t.Join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(name, "kit-test-task");
}

struct MarkOnUnwind {
  ~MarkOnUnwind() { std::fputs("cleanup ran\n", stderr); }
};

TEST(TaskDeathTest, EscapingExceptionRunsCleanupsThenAbortsWithTrace) {
  // This style runs the test binary afresh for the child, instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Task t = Task::Start("doomed", [] {
          MarkOnUnwind guard;
          throw std::runtime_error("boom");
        });
        t.Join();
      },
      "cleanup ran\n(.|\n)*panic: boom \\[recovered in task doomed\\](.|\n)*");
}

TEST(Status, CarriesItsMessageAndWraps) {
  Status ok;
  EXPECT_TRUE(ok.ok());
  Status bad = Error("connection refused");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.Wrap("dial tcp").message(), "dial tcp: connection refused");
  Result<int> r = 5;
  EXPECT_EQ(*r, 5);
  Result<int> e = Error("x");
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.status().message(), "x");
}

}  // namespace
}  // namespace qv::kit

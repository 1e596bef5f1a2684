/*
 * Checks how status changes made through a task's handle end up in the process-wide registry, and
 * what the watchdog adds when a task falls silent. A handle from Start or StartWithTimeout writes
 * a record on each change and then passes the recorded status to the subscribed callback, which
 * Recorder collects. Ending the guard returned by Exit writes the last record, whose status
 * depends on the one before it. Tests therefore close the guard's scope before they look at the
 * final state. The Watchdog fixture replaces real time with a manual clock and waits for the
 * watchdog to sleep between moves.
 */
#include "taskstatus/taskstatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/kit/clock.h"
#include "core/kit/task.h"
#include "core/ts/ts.h"
#include "testing/test_support.h"

namespace qv::taskstatus {
namespace {

using namespace std::chrono_literals;

// The registry is process-wide; every test uses names of its own.
TaskStatus recordOf(const std::string& name) {
  // A name without a record gives a default-constructed TaskStatus, so a missing record shows up
  // as a mismatch in the caller's checks and not as an error here.
  for (const TaskStatus& st : TaskStatuses()) {
    if (st.name == name) return st;
  }
  return {};
}

// Collects the statuses a handle passes to its callback.
class Recorder {
 public:
  // The callback keeps a bare pointer to this Recorder, so the Recorder must live until the handle
  // has made its last status change.
  State::Callback cb() {
    return [this](const std::string& recorded) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(recorded);
    };
  }
  // Returns a copy made under the lock, so a test can examine it while other tasks still report.
  std::vector<std::string> seen() const {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  int count(std::string_view status) const {
    // Goes through seen() and takes no lock itself: the mutex is not recursive, and locking it
    // here as well would deadlock.
    auto s = seen();
    return static_cast<int>(std::count(s.begin(), s.end(), status));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(Update, ExitedIsRecordedByHowTheTaskWasDoing) {
  struct Case {
    const char* before;  // nullptr: no record yet
    const char* recorded;
  };
  // The rule behind the table: a task that was doing well, or had no record or an empty status,
  // leaves as ExitedOK; a warning leaves as ExitedWarn; trouble of the other kinds leaves as plain
  // Exited. A repeated exit keeps the result of the first, so ExitedWarn stays ExitedWarn.
  const Case cases[] = {
      {nullptr, "ExitedOK"},    {"Started", "ExitedOK"},  {"OK", "ExitedOK"},
      {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"},   {"ExitedWarn", "ExitedWarn"},
      {"Error", "Exited"},      {"Unfinished", "Exited"}, {"Timeout", "Exited"},
      {"Exited", "Exited"},     {"", "ExitedOK"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "update-exit-" + std::to_string(i++);
    if (c.before != nullptr) {
      // An "Exited" request is itself mapped: reach a plain "Exited" via "Error".
      if (std::string_view(c.before) == "Exited") Update(name, "Error", "");
      // ExitedOK and ExitedWarn are recorded as given when asked for by name, so one call is
      // enough to set up those rows.
      ASSERT_EQ(Update(name, c.before, "earlier text"), c.before);
    }
    // Taken after the preparing update, so the record's time must come from the exit itself and
    // lie between this reading and the one at the end.
    ts::Ts before = ts::Now();
    EXPECT_EQ(Update(name, "Exited", ""), c.recorded) << "after " << (c.before ? c.before : "none");
    TaskStatus got = recordOf(name);
    EXPECT_EQ(got.name, name);
    EXPECT_EQ(got.status, c.recorded);
    EXPECT_EQ(got.event, "") << "the exit's empty event replaces the earlier one";
    EXPECT_GE(got.ts, before);
    EXPECT_LE(got.ts, ts::Now());
  }
}

TEST(Update, OtherStatusesAreRecordedAsGivenWithTheirEvent) {
  EXPECT_EQ(Update("update-plain", "Unfinished", "3 left"), "Unfinished");
  TaskStatus got = recordOf("update-plain");
  EXPECT_EQ(got.status, "Unfinished");
  EXPECT_EQ(got.event, "3 left");
  EXPECT_EQ(GetStatus("update-plain"), "Unfinished");
  // An unknown name reads as an empty status, not as a failure.
  EXPECT_EQ(GetStatus("update-never-written"), "");
}

// Names a status change as data, so that the test tables can list changes and apply can carry them
// out.
enum class Op { kOk, kWarn, kError, kUnfinished, kCondYes, kCondNo };

// The event texts here are fixed, and the rows of StateTable repeat them; change both together.
void apply(State& st, Op op) {
  switch (op) {
    case Op::kOk:
      st.Ok();
      break;
    case Op::kWarn:
      st.Warn("disk slow");
      break;
    case Op::kError:
      st.Error("refused");
      break;
    case Op::kUnfinished:
      st.Unfinished("2 left");
      break;
    case Op::kCondYes:
      st.CondOk(true);
      break;
    case Op::kCondNo:
      st.CondOk(false);
      break;
  }
}

// Runs each row on a fresh handle and checks three views after each step: the handle, the registry
// record and, at the end, the callback's history. The row Error then OK, for instance, must give
// the history Error, OK, ExitedOK: only the last status before the exit decides how it is
// recorded.
TEST(State, StateTable) {
  struct Step {
    Op op;
    const char* status;
    const char* event;
  };
  struct Case {
    std::vector<Step> steps;
    // The status written when the guard ends, after all steps of the row.
    const char* atExit;
  };
  const std::vector<Case> cases = {
      {{}, "ExitedOK"},
      {{{Op::kOk, "OK", ""}}, "ExitedOK"},
      {{{Op::kWarn, "Warn", "disk slow"}}, "ExitedWarn"},
      {{{Op::kError, "Error", "refused"}}, "Exited"},
      {{{Op::kUnfinished, "Unfinished", "2 left"}}, "Exited"},
      {{{Op::kCondYes, "OK", ""}}, "ExitedOK"},
      {{{Op::kCondNo, "Error", ""}}, "Exited"},
      {{{Op::kError, "Error", "refused"}, {Op::kOk, "OK", ""}}, "ExitedOK"},
      {{{Op::kOk, "OK", ""}, {Op::kWarn, "Warn", "disk slow"}}, "ExitedWarn"},
      {{{Op::kWarn, "Warn", "disk slow"}, {Op::kUnfinished, "Unfinished", "2 left"}}, "Exited"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string name = "table-" + std::to_string(i++);
    SCOPED_TRACE(name);
    // Declared outside the inner block because the history is compared after the guard has ended
    // there.
    Recorder rec;
    std::vector<std::string> want;
    {
      std::shared_ptr<State> st = Start(name);
      EXPECT_EQ(st->Name(), name);
      EXPECT_EQ(st->Get(), "Started");
      // Subscribing comes after Start, so "Started" is not part of the expected history.
      st->Subscribe(rec.cb());
      // Declared after the handle and so destroyed before it: the exit is recorded at the end of
      // this block while the handle is still held.
      auto exit = st->Exit();
      for (const Step& s : c.steps) {
        apply(*st, s.op);
        want.push_back(s.status);
        EXPECT_EQ(st->Get(), s.status);
        EXPECT_EQ(recordOf(name).event, s.event);
      }
    }
    want.push_back(c.atExit);
    EXPECT_EQ(rec.seen(), want) << "the callback sees every recorded status, not the one asked for";
    EXPECT_EQ(recordOf(name).status, c.atExit);
    EXPECT_EQ(recordOf(name).event, "");
  }
}

// The guard notices that it ends through an exception and records Error before the exit. Without
// that step the earlier Warn would turn into ExitedWarn and hide the failure.
TEST(State, ExceptionEscapingAnArmedTaskIsRecordedAndKeepsPropagating) {
  Recorder rec;
  std::shared_ptr<State> st = Start("failing-task");
  st->Subscribe(rec.cb());
  st->Warn("about to fail");
  try {
    // The guard has to live inside the try block: unwinding destroys it before the handler runs,
    // so the records are complete once the exception is caught.
    auto exit = st->Exit();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"Warn", "Error", "Exited"}));
  EXPECT_EQ(recordOf("failing-task").status, "Exited");
}

TEST(StateDeathTest, FailureInATaskIsRecordedBeforeItEndsTheProcess) {
  // The threadsafe style runs the test binary afresh for the dying child instead of continuing
  // from a bare fork, which matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::shared_ptr<State> st = Start("doomed-task");
        st->Subscribe(
            [](const std::string& r) { std::fprintf(stderr, "recorded %s\n", r.c_str()); });
        kit::Task t = kit::Task::Start("doomed-task", [st] {
          auto exit = st->Exit();
          throw std::runtime_error("boom");
        });
        t.Join();
      },
      "recorded Error\nrecorded Exited\n(.|\n)*panic: boom \\[recovered in task doomed-task\\]");
}

// Ending a second guard normally throws, as the next test shows. During unwinding a second
// exception would end the process through std::terminate, so the guard must stay silent, and the
// finished record must not turn into an error either.
TEST(State, ExitDuringUnwindingOfAnExitedHandleDoesNotReplaceTheFailure) {
  std::shared_ptr<State> st = Start("twice-exited");
  { auto exit = st->Exit(); }
  try {
    auto exit = st->Exit();
    throw std::runtime_error("the real failure");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "the real failure");
  }
  EXPECT_EQ(recordOf("twice-exited").status, "ExitedOK");
}

TEST(State, ChangeAfterExitIsAProgrammingError) {
  std::shared_ptr<State> st = Start("after-exit");
  { auto exit = st->Exit(); }
  struct Case {
    Op op;
    const char* text;
  };
  // The text names the status that would have been recorded, not the method called: CondOk(false)
  // complains about "Error".
  const Case cases[] = {
      {Op::kOk, "checkin OK for exited after-exit"},
      {Op::kWarn, "checkin Warn for exited after-exit"},
      {Op::kError, "checkin Error for exited after-exit"},
      {Op::kUnfinished, "checkin Unfinished for exited after-exit"},
      {Op::kCondNo, "checkin Error for exited after-exit"},
  };
  for (const Case& c : cases) {
    try {
      apply(*st, c.op);
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_THROW({ auto again = st->Exit(); }, std::logic_error);
  EXPECT_EQ(st->Get(), "ExitedOK") << "the final record stays";
}

TEST(State, CallbackMayReadTheRegistryUnderTheHandleLock) {
  std::shared_ptr<State> st = Start("cb-reads");
  // Get() inside the callback already returns the new status, which shows that the record is
  // written before the callback runs. The second Subscribe replaces the first callback, so Warn
  // adds one entry and not two.
  std::vector<std::string> seen;
  // Handle lock, then the registry lock: the allowed order.
  st->Subscribe([&](const std::string&) { seen.push_back(st->Get()); });
  st->Ok();
  st->Subscribe([&](const std::string& r) { seen.push_back("second " + r); });
  st->Warn("x");
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "second Warn"}));
  st->Subscribe(nullptr);
  { auto exit = st->Exit(); }
}

// Uses the real clock with a 1 ms timeout, so the watchdog can mark the handle between the
// writers' changes.
TEST(State, ConcurrentChangesReadsAndWatchdogStayConsistent) {
  std::shared_ptr<State> st = StartWithTimeout("shared-handle", 1ms, std::chrono::hours(1));
  Recorder rec;
  st->Subscribe(rec.cb());
  std::vector<kit::Task> tasks;
  for (int w = 0; w < 3; ++w) {
    tasks.push_back(kit::Task::Start("writer", [st, w] {
      for (int i = 0; i < 200; ++i) {
        // Two writers compete for the shared handle, while the third updates other-0 to other-6
        // and so changes the registry as the reader walks it.
        if (w == 0) st->Ok();
        if (w == 1) st->Warn("w" + std::to_string(i));
        if (w == 2) Update("other-" + std::to_string(i % 7), "OK", "");
      }
    }));
  }
  tasks.push_back(kit::Task::Start("reader", [st] {
    for (int i = 0; i < 200; ++i) {
      // The registry also holds records left by tests that ran earlier in this process, so those
      // must not leave an empty status behind either.
      for (const TaskStatus& t : TaskStatuses()) ASSERT_FALSE(t.status.empty());
      ASSERT_FALSE(st->Get().empty());
    }
  }));
  // All writers must be done before the exit, because a change on an exited handle throws.
  for (kit::Task& t : tasks) t.Join();
  { auto exit = st->Exit(); }
  std::string last = rec.seen().back();
  // Which one it is depends on who came last before the exit: OK, Warn or the watchdog's Timeout.
  EXPECT_TRUE(last == "ExitedOK" || last == "ExitedWarn" || last == "Exited") << last;
  EXPECT_EQ(st->Get(), last);
}

// Polls until pred holds; the deadline only catches hangs.
template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the deadline, so one that already holds succeeds without
  // sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The watchdogs below run on a hand-moved clock. Each step moves it and then
// waits until the watchdog is asleep again (it has acted on the step), so
// nothing depends on real time passing.
class Watchdog : public ::testing::Test {
 protected:
  void TearDown() override {
    // The watchdog ends once the exit is recorded; the clock must outlive it.
    EXPECT_TRUE(eventually([&] { return clock_.Sleepers() == 0; }));
  }
  // Moves the clock by `step`, `n` times, each time until the watchdog sleeps
  // again.
  void Pass(std::chrono::nanoseconds step, int n = 1) {
    // Six steps of 40 ms give the watchdog a chance to act after each, which one move of 240 ms
    // would not. The assertion below leaves only this helper, not the calling test.
    for (int i = 0; i < n; ++i) {
      clock_.Advance(step);
      ASSERT_TRUE(clock_.AwaitSleepers(1, std::chrono::hours(2)));
    }
  }
  std::shared_ptr<State> Watch(std::string_view name, std::chrono::nanoseconds timeout,
                               std::chrono::nanoseconds warnEvery = std::chrono::hours(1)) {
    std::shared_ptr<State> st = StartWithTimeout(name, timeout, warnEvery, clock_);
    st->Subscribe(rec_.cb());
    // Without this wait the test could move the clock before the watchdog has begun its first
    // sleep, and the timings would shift.
    EXPECT_TRUE(clock_.AwaitSleepers(1));
    return st;
  }

  kit::ManualClock clock_;
  Recorder rec_;
};

TEST_F(Watchdog, MarksTimeoutOncePerSilentSpell) {
  std::shared_ptr<State> st = Watch("watched", 40ms);
  EXPECT_EQ(st->Get(), "Started");
  Pass(39ms);
  EXPECT_EQ(rec_.count("Timeout"), 0) << "marked before the timeout";
  Pass(1ms);
  EXPECT_EQ(st->Get(), "Timeout");
  Pass(40ms, 6);  // several more watchdog rounds
  EXPECT_EQ(rec_.count("Timeout"), 1) << "one record per silent spell";

  Pass(10ms);
  st->Ok();  // ends the spell and restarts the count
  EXPECT_EQ(st->Get(), "OK");
  Pass(30ms);  // the round due 40 ms after the previous one: 30 ms since Ok
  EXPECT_EQ(rec_.count("Timeout"), 1) << "the count restarts at the state change";
  // Ok came at 290 ms on the manual clock, so the count reaches 40 ms at 330 ms, where this step
  // ends. The three rounds after it must not add another record.
  Pass(10ms);
  Pass(40ms, 3);
  EXPECT_EQ(rec_.seen(), (std::vector<std::string>{"Timeout", "OK", "Timeout"}));

  { auto exit = st->Exit(); }
  EXPECT_EQ(st->Get(), "Exited");
  // The clock may only be moved once the watchdog is gone; otherwise the check after the jump
  // could run before a late write.
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() == 0; }));
  clock_.Advance(1h);
  EXPECT_EQ(st->Get(), "Exited") << "no watchdog writes after the exit";
}

TEST_F(Watchdog, WarnsAtOnceThenAtMostOncePerWarnPeriod) {
  testsupport::LogCapture log;
  const std::vector<std::string> oneWarning = {"checkin timeout for warned"};
  std::shared_ptr<State> st = Watch("warned", 30ms);
  Pass(30ms);
  EXPECT_EQ(log.at("WARN"), oneWarning);
  Pass(30ms, 6);
  Pass(10ms);
  st->Ok();  // a second silent spell inside the same warning period
  // Ok came at 220 ms. The move to 240 ms leaves 20 ms of silence, and the next one, to 250 ms,
  // reaches the 30 ms limit and starts the second spell.
  Pass(20ms);
  Pass(10ms);
  EXPECT_EQ(rec_.count("Timeout"), 2);
  EXPECT_EQ(log.at("WARN"), oneWarning) << "no second warning within the period";
  { auto exit = st->Exit(); }
}

TEST_F(Watchdog, KeepsWarningWhileSilentSpacedByTheWarnPeriod) {
  testsupport::LogCapture log;
  std::shared_ptr<State> st = Watch("nagged", 20ms, 150ms);
  // Rounds every 20 ms; warnings at 20, 180, 340 and 500 ms.
  Pass(20ms, 30);
  { auto exit = st->Exit(); }
  // A warning waits for the first round at least 150 ms after the previous one: 20 + 150 = 170
  // falls between rounds, so it comes at 180. The thirty rounds end at 600 ms, before a fifth
  // would be due at 660.
  EXPECT_EQ(log.at("WARN"), std::vector<std::string>(4, "checkin timeout for nagged"));
  EXPECT_EQ(rec_.count("Timeout"), 1) << "one record for the whole silent spell";
}

TEST_F(Watchdog, BusyTaskIsNeverMarked) {
  std::shared_ptr<State> st = Watch("busy", 500ms);
  // Two seconds pass in total, four times the timeout, but no gap between changes exceeds 100 ms.
  // The last Ok is at 1900 ms, so the limit is reached at 2400 ms.
  for (int i = 0; i < 20; ++i) {
    st->Ok();
    Pass(100ms);
  }
  Pass(399ms);  // 499 ms since the last change
  EXPECT_EQ(rec_.count("Timeout"), 0);
  Pass(1ms);
  EXPECT_EQ(rec_.count("Timeout"), 1);
  { auto exit = st->Exit(); }
}

TEST_F(Watchdog, NoWatchdogWithoutPositiveTimeout) {
  for (auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    std::string name = "unwatched-" + std::to_string(timeout.count());
    // Calls StartWithTimeout directly, because Watch waits for a sleeping watchdog and here there
    // must be none.
    std::shared_ptr<State> st = StartWithTimeout(name, timeout, 1h, clock_);
    clock_.Advance(1h);
    EXPECT_EQ(st->Get(), "Started");
    EXPECT_EQ(clock_.Sleepers(), 0u);
    { auto exit = st->Exit(); }
  }
}

}  // namespace
}  // namespace qv::taskstatus

// The profiling task's option: the interval grammar, each failure's
// message, and the start failure when another profiler holds the timer.
#include "prof/profile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include "apiclient/endpoints.h"
#include "core/kit/clock.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"

using namespace std::chrono_literals;

namespace qv::prof {
namespace {

// Both tables compare exactly: a good row by its nanosecond count, a bad one by its whole error
// message. Every row prints its input text, which tells the failing row apart.
TEST(ParseInterval, ReadsTheGrammarAndRefusesTheRest) {
  struct ok_case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  // The limits of a signed 64-bit nanosecond count are reached exactly: 2562047h47m16s is
  // 9,223,372,036 s, and .854775807 s more gives INT64_MAX. With .8 s instead, the result is
  // 54,775,807 ns short of it. The two escaped rows are the micro sign and the Greek letter mu in
  // UTF-8, both read as microseconds.
  const ok_case good[] = {
      {"30s", 30s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-1.5h", -90min},
      {"+5s", 5s},
      {"0", 0s},
      {"0s", 0s},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h2m3.5s4ms", 1h + 2min + 3504ms},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
      {"2562047h47m16.8s", std::chrono::nanoseconds(INT64_MAX - 54'775'807)},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const ok_case& c : good) {
    Result<std::chrono::nanoseconds> r = ParseInterval(c.text);
    // Stops the test before r is dereferenced without a value.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.text;
  }
  struct bad_case {
    const char* text;
    const char* error;
  };
  // 18446744073709551617 is 2^64 + 1, so an unsigned 64-bit sum that wrapped would pass it off as
  // 1 ns. 2562048h is 9,223,372,800 s, some 763 s past the largest count.
  const bad_case bad[] = {
      {"", "invalid duration \"\""},
      {"abc", "invalid duration \"abc\""},
      {"-", "invalid duration \"-\""},
      {".s", "invalid duration \".s\""},
      {"1", "missing unit in duration \"1\""},
      {"1s2", "missing unit in duration \"1s2\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"1 s", "unknown unit \" s\" in duration \"1 s\""},
      {"2562048h", "invalid duration \"2562048h\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\""},
      // Past the 64-bit nanosecond range by a fraction, by a sum of parts,
      // past 2^64 in one number, and below it when negative.
      {"2562047h47m16.854775808s", "invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775807ns1ns", "invalid duration \"9223372036854775807ns1ns\""},
      {"18446744073709551617ns", "invalid duration \"18446744073709551617ns\""},
      {"-9223372036854775809ns", "invalid duration \"-9223372036854775809ns\""},
      {"-2562048h", "invalid duration \"-2562048h\""},
  };
  for (const bad_case& c : bad) {
    Result<std::chrono::nanoseconds> r = ParseInterval(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.error);
  }
}

TEST(ParseOption, GivesEachFailureItsMessage) {
  struct bad_case {
    const char* option;
    const char* error;
  };
  // The order of the checks shows where two things are wrong: disk/abc is refused for its
  // duration, and disk is reported as a bad type only once the duration parses. Types are
  // case-sensitive, and a second slash is refused like a missing one.
  const bad_case bad[] = {
      {"heap", "prof: option 'heap' isn't type/duration"},
      {"cpu/1m/x", "prof: option 'cpu/1m/x' isn't type/duration"},
      {"", "prof: option '' isn't type/duration"},
      {"heap/abc", "prof: bad duration in option 'heap/abc': invalid duration \"abc\""},
      {"disk/abc", "prof: bad duration in option 'disk/abc': invalid duration \"abc\""},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
      {"CPU/1m", "prof: bad profile type in option 'CPU/1m'"},
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be greater than zero"},
      {"cpu/-1s", "prof: bad duration in option 'cpu/-1s': the interval must be greater than zero"},
  };
  for (const bad_case& c : bad) {
    Result<Option> r = ParseOption(c.option);
    ASSERT_FALSE(r.ok()) << c.option;
    EXPECT_EQ(r.status().message(), c.error);
  }
  for (const char* kind : {"cpu", "heap", "block", "mutex", "stacks", "threadcreate"}) {
    Result<Option> r = ParseOption(std::string(kind) + "/1m30s");
    ASSERT_TRUE(r.ok()) << kind;
    EXPECT_EQ(r->kind, kind);
    EXPECT_EQ(r->interval, 90s);
  }
}

TEST(Profile, EndsWhenSomethingElseProfilesTheProcessor) {
  struct sigaction foreign {
  }, old{};
  // Does nothing, but counts as a handler being installed, which is what the profiler must notice.
  foreign.sa_handler = [](int) {};
  sigemptyset(&foreign.sa_mask);
  ASSERT_EQ(sigaction(SIGPROF, &foreign, &old), 0);
  apiclient::SetBaseURI("http://127.0.0.1:9/api");  // never used: nothing is uploaded
  auto client = apiclient::NewClient("t");
  // Called on the test's own thread with no clock or stop signal: the call has to return because
  // the start fails, not because the hour passes.
  Status p = Profile(*client, 1, "qv-docdb-control", "cpu/1h");
  EXPECT_EQ(p.message(),
            "prof: error starting CPU profile: something else is profiling the processor "
            "(SIGPROF is handled)");
  // Restored before the timer is examined, so later tests in this process find the signal as it
  // was.
  ASSERT_EQ(sigaction(SIGPROF, &old, nullptr), 0);
  itimerval t{};
  ASSERT_EQ(getitimer(ITIMER_PROF, &t), 0);
  // Neither field is negative, so a zero sum means both are zero: the refused start left no
  // profiling timer armed.
  EXPECT_EQ(t.it_value.tv_sec + t.it_value.tv_usec, 0);
}

// An interval past what the clock can schedule is accepted and waits for
// ever: its deadline does not wrap into the past and upload without pause.
TEST(Profile, AnIntervalTooLongToScheduleNeverComesDue) {
  apiclient::SetBaseURI("http://127.0.0.1:9/api");  // an upload would be refused here
  auto client = apiclient::NewClient("t");
  // The count is compared with this starting value, so requests counted earlier do not matter.
  const uint64_t requests = apiclient::GetStats().requests;
  kit::ManualClock clock;
  kit::Signal stop;
  // Starts as an error, so that an OK status at the end can only have come from Profile returning.
  // The task writes it, and the test reads it only after Join.
  Status result = kit::Error("not returned");
  kit::Task task = kit::Task::Start("profiling", [&] {
    // This interval is 54,775,807 ns below INT64_MAX, so adding it to a 64-bit nanosecond time
    // more than about 55 ms past zero overflows.
    result = Profile(*client, 1, "qv-docdb-control", "heap/2562047h47m16.8s", {&clock, &stop});
  });
  // An expectation rather than an assertion, so that a failure still goes on to fire stop and join
  // the task.
  EXPECT_TRUE(clock.AwaitSleepers(1)) << "the task never sleeps";
  // 876,000 hours, about a third of the interval: a deadline that wrapped into the past would be
  // due by then, a correct one would not. The step itself still fits in 64-bit nanoseconds.
  const auto century = std::chrono::hours(24 * 365 * 100);
  clock.Advance(century);
  EXPECT_FALSE(clock.AwaitSleepers(1, century, 0s)) << "the interval comes due";
  stop.Fire();
  task.Join();
  // Being stopped is a normal end, not an error, and it sends no last upload either.
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(apiclient::GetStats().requests, requests);
}

}  // namespace
}  // namespace qv::prof

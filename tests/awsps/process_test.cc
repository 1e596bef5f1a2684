// The credential process runner over a table of commands: what each one
// gives, or the error, which names the profile and never holds the
// output; and what reaches the log of the command's standard error.
#include "awsps/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/kit/file.h"
#include "core/kit/sys.h"
#include "testing/temp_dir.h"
#include "testing/test_support.h"

namespace qv::awsps {
namespace {

using namespace std::chrono_literals;

// Neither text holds a quote or a backslash, so it can be spliced as it stands into JSON and into
// a single-quoted shell word.
const std::string kSecret = "process-secret-xyz";
const std::string kSession = "process-session-xyz";

// A credentials document padded with spaces to exactly `size` bytes.
std::string document(size_t size = 0, const std::string& extra = "") {
  // `extra` lands right after the last member, so it has to bring its own leading comma, as
  // `,"Expiration":"2020-01-01T00:00:00Z"` does.
  std::string d = R"({"Version":1,"AccessKeyId":"PROCKEY","SecretAccessKey":")" + kSecret +
                  R"(","SessionToken":")" + kSession + "\"" + extra + "}";
  // The blanks go in just before the closing brace, where JSON ignores them, so the padded text
  // still parses to the same keys. A size below the natural length, such as the default 0, changes
  // nothing; without the comparison the unsigned subtraction would wrap round.
  if (d.size() < size) d.insert(d.size() - 1, size - d.size(), ' ');
  return d;
}

// Cuts the time-out to half a second so that the hanging commands fail quickly. The expected text
// "no end within 500ms" depends on this number, and the commands that are to succeed must finish
// within it too.
Settings settings() {
  Settings s;
  s.credential_process_timeout = 500ms;
  return Complete(s);
}

TEST(CredentialProcess, RunsTheCommandAndReadsItsKeysOrFailsNamingTheProfile) {
  qv::testing::TempDir dir;
  // The bound is inclusive: a document of exactly kMaxProcessOutputBytes is accepted and one byte
  // more is refused. Both files hold the same valid keys, so the size alone decides.
  const std::string at_bound = dir.Write("at-bound", document(kMaxProcessOutputBytes));
  const std::string past_bound = dir.Write("past-bound", document(kMaxProcessOutputBytes + 1));
  const std::string good = dir.Write("good", document());
  // A descriptor of the agent's that is not close-on-exec must not reach
  // the command.
  kit::UniqueFd leaked(::open("/dev/null", O_RDONLY));
  // The descriptor must really be open here, or the case "no other descriptor" would pass without
  // having tested anything. If the shell finds this number under /proc/self/fd it exits with 3,
  // and the case fails with a status error.
  ASSERT_TRUE(leaked.valid());
  const std::string fd = std::to_string(leaked.get());
  ::setenv("QV_PROCESS_TEST_KEY", "ENVKEY", 1);

  const std::string what = "credential_process of profile dev: ";
  struct Case {
    const char* name;
    std::string command;
    std::string want;  // an access key id, or the error after `what`
  };
  // Several failing commands print the good document first, so it is the exit status, the size or
  // the time that refuses them and not a lack of keys. In "deep JSON" printf pads 0 to 100 digits
  // and tr turns each into `[`, which makes 100 levels against the 32 allowed. In "killed" the
  // shell sends the signal to itself through $$. In "stdin is /dev/null" the first cat would wait
  // until the time-out if standard input stayed open without data.
  const Case cases[] = {
      {"good", "cat " + good, "PROCKEY"},
      {"with a future expiry",
       "printf '%s' '" + document(0, R"(,"Expiration":"2099-01-02T03:04:05.123+02:00")") + "'",
       "PROCKEY"},
      {"the agent's environment",
       R"(printf '{"Version":1,"AccessKeyId":"%s","SecretAccessKey":"s"}' "$QV_PROCESS_TEST_KEY")",
       "ENVKEY"},
      {"stdin is /dev/null", "cat >/dev/null; cat " + good, "PROCKEY"},
      {"no other descriptor", "[ -e /proc/self/fd/" + fd + " ] && exit 3; cat " + good, "PROCKEY"},
      {"output at the bound", "cat " + at_bound, "PROCKEY"},
      {"output past the bound", "cat " + past_bound, "output is larger than 64 KiB"},
      {"huge output", "cat " + good + "; head -c 10000000 /dev/zero",
       "output is larger than 64 KiB"},
      {"bad JSON", "cat " + good + "; echo ,", "output is not valid JSON"},
      {"deep JSON", "printf '%0100d' 0 | tr 0 '['", "output is nested deeper than 32 levels"},
      {"not an object", "echo '[1]'", "output is not a JSON object"},
      {"exit 1", "cat " + good + "; exit 1", "exited with status 1"},
      {"killed", "cat " + good + "; kill -9 $$", "killed by signal 9"},
      {"no such command", "/nonexistent/get-creds", "exited with status 127"},
      {"version 2",
       R"(echo '{"Version":2,"AccessKeyId":"K","SecretAccessKey":")" + kSecret + "\"}'",
       "output has no Version 1"},
      {"version as a string",
       R"(echo '{"Version":"1","AccessKeyId":"K","SecretAccessKey":")" + kSecret + "\"}'",
       "output has no Version 1"},
      {"no version", R"(echo '{"AccessKeyId":"K","SecretAccessKey":")" + kSecret + "\"}'",
       "output has no Version 1"},
      {"no secret", R"(echo '{"Version":1,"AccessKeyId":"K"}')", "output has no SecretAccessKey"},
      {"no keys", R"(echo '{"Version":1}')", "output has no AccessKeyId or SecretAccessKey"},
      {"expired", "printf '%s' '" + document(0, R"(,"Expiration":"2020-01-01T00:00:00Z")") + "'",
       "the credentials it gave have expired"},
      {"expiry not a time",
       "printf '%s' '" + document(0, R"(,"Expiration":"2099-01-01 00:00:00")") + "'",
       "Expiration of its output is not an RFC 3339 time"},
      {"hang", "sleep 30", "no end within 500ms"},
      // The output ends but the command does not.
      {"hang after the output", "cat " + good + "; exec >&- 2>&-; sleep 30", "no end within 500ms"},
      // A background child holding the output open is ended with it.
      {"hang in the background", "sleep 30 & cat " + good, "no end within 500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto got = CredentialsFromProcess(settings(), "dev", c.command);
    // Generous for a slow machine, yet below the 30 s of the sleeping commands: a runner that
    // waited for a sleep to end by itself would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // An access key id has no blank and each error text in the table has at least one, so the
    // blank tells which outcome is expected: "PROCKEY" goes into this branch, "exited with status
    // 1" past it. A new row has to keep to that.
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got->access_key_id, c.want);
      EXPECT_EQ(got->source, "credential_process of profile dev");
      continue;
    }
    ASSERT_FALSE(got.ok());
    // The message is compared whole and not searched for a part, so nothing from the command's
    // output, the secret included, can be appended to it unnoticed.
    EXPECT_EQ(got.status().message(), what + c.want);
  }
  ::unsetenv("QV_PROCESS_TEST_KEY");
}

// On a time-out the whole process group ends, not only the shell: a
// background child left behind would hold on to the output pipe.
TEST(CredentialProcess, ATimeOutEndsEveryProcessTheCommandStarted) {
  qv::testing::TempDir dir;
  const std::string pid_file = dir.Path("pid");
  // The shell starts the sleep as its own child, writes that child's pid from `$!` to the file,
  // and stays alive in `wait` until the time-out. Both processes are thus running when the runner
  // has to end them.
  auto got =
      CredentialsFromProcess(settings(), "dev", "sleep 30 & echo $! >" + pid_file + "; wait");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "credential_process of profile dev: no end within 500ms");
  const std::string pid = kit::ReadFileBounded(pid_file, 100, 1s).bytes;
  // With an empty pid the path below would become /proc//stat, which describes the whole system
  // and not a process.
  ASSERT_FALSE(pid.empty());
  // Gone, or a zombie waiting for whoever inherited it.
  std::string state = "gone";
  // Polls for up to 500 times 10 ms, about 5 s, as a process that was sent a signal need not have
  // ended when the call returns.
  for (int i = 0; i < 500; ++i) {
    std::FILE* f = std::fopen(("/proc/" + pid.substr(0, pid.find('\n')) + "/stat").c_str(), "r");
    if (f == nullptr) break;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    std::string stat(buf, n);
    // The second field of stat is the command name in parentheses, which may itself hold blanks
    // and parentheses, so the search runs from the end. In `123 (sleep) S 1` the state is the one
    // character two places after the last `)`.
    size_t paren = stat.rfind(')');
    state =
        paren == std::string::npos || paren + 2 >= stat.size() ? "?" : stat.substr(paren + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state == "gone" || state == "Z") << "the background child is in state " << state;
}

// The table of commands looks at the access key id and the source; this covers the other two
// values taken from the document.
TEST(CredentialProcess, KeysAndSessionTokenAreTaken) {
  qv::testing::TempDir dir;
  auto got = CredentialsFromProcess(settings(), "dev", "cat " + dir.Write("good", document()));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->secret_access_key, kSecret);
  EXPECT_EQ(got->session_token, kSession);
}

// Standard error reaches the log at DEBUG, cut to its bound; standard
// output never does.
TEST(CredentialProcess, StandardErrorIsLoggedCutShort) {
  qv::testing::TempDir dir;
  const std::string good = dir.Write("good", document());
  struct Case {
    size_t bytes;
    bool cut;
  };
  // The bound itself is logged whole and one byte more is cut. 100000 bytes is also more than a
  // Linux pipe holds by default (64 KiB), so a command writing to a pipe that is no longer read
  // after the cut would block and never print its keys.
  for (const Case& c : {Case{kMaxProcessStderrLogged, false},
                        Case{kMaxProcessStderrLogged + 1, true}, Case{100000, true}}) {
    SCOPED_TRACE(c.bytes);
    // A new capture for each round, so that the single line expected below belongs to this
    // command.
    testsupport::LogCapture capture;
    // head supplies the number of zero bytes, tr turns each into an E on standard error, and the
    // good document follows on standard output, so the call succeeds and the line comes from a
    // successful command.
    auto got = CredentialsFromProcess(
        settings(), "dev",
        "head -c " + std::to_string(c.bytes) + " /dev/zero | tr '\\0' E >&2; cat " + good);
    ASSERT_TRUE(got.ok()) << got.status().message();
    const auto lines = capture.at("DEBUG");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // rfind starting at position 0 can match nowhere but at the beginning, so a result of 0 means
    // that the line starts with this prefix.
    EXPECT_EQ(line.rfind(std::string("awsps: credential_process of profile dev: standard error") +
                             (c.cut ? " (cut short)" : "") + ": \"",
                         0),
              0u)
        << line;
    // The two searches together fix the length of the logged run: at least the bound, and not one
    // E more.
    EXPECT_NE(line.find(std::string(kMaxProcessStderrLogged, 'E')), std::string::npos);
    EXPECT_EQ(line.find(std::string(kMaxProcessStderrLogged + 1, 'E')), std::string::npos);
    EXPECT_EQ(line.find(kSecret), std::string::npos);
  }
}

TEST(CredentialProcess, Rfc3339Times) {
  struct Case {
    const char* text;
    long long epoch;  // -1: refused
  };
  // The first four rows are one instant: 05:04:05 at +02:00 and 01:34:05 at -01:30 are both
  // 03:04:05 UTC, and the fraction is lost in the comparison by whole seconds. The largest value
  // comes from a clock of signed 64-bit nanoseconds, which ends 9223372036.85 s after the epoch,
  // at 23:47:16 on 2262-04-11.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", 1767323045},
      {"2026-01-02t03:04:05.999999z", 1767323045},
      {"2026-01-02T05:04:05+02:00", 1767323045},
      {"2026-01-02T01:34:05-01:30", 1767323045},
      {"2026-01-02T03:04:05", -1},
      {"2026-01-02 03:04:05Z", -1},
      {"2026-13-02T03:04:05Z", -1},
      {"2026-01-02T03:04:05.Z", -1},
      {"2026-01-02T03:04:05+0200", -1},
      {"2026-01-02T03:04:05Zjunk", -1},
      {"", -1},
      // Beyond what the clock holds: the latest time, or the epoch.
      {"2262-04-11T23:47:16Z", 9223372036},
      {"4052-01-02T03:04:05.99999999999999999999-23:59", 9223372036},
      {"9999-12-31T23:59:59Z", 9223372036},
      {"1969-12-31T00:00:00Z", 0},
      {"0000-01-01T00:00:00+23:59", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::chrono::system_clock::time_point t;
    const bool ok = ParseRfc3339(c.text, &t);
    // Zero counts as accepted, since times before 1970 are expected to give the epoch and not a
    // refusal.
    EXPECT_EQ(ok, c.epoch >= 0);
    if (ok) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(t), c.epoch);
    }
  }
}

}  // namespace
}  // namespace qv::awsps

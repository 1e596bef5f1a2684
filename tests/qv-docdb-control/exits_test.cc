// The agent binary's informational exits and exit codes, run as a process
// with a controlled environment. Every run points the agent at loopback
// addresses and turns the configuration fetch off, so nothing leaves the
// machine whatever the agent does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace {

// Starts the agent binary as a child process and judges it from outside, by exit code, standard
// output and standard error. baseEnv builds the whole environment; runAgent forks, collects both
// streams until they close or the time limit passes, and returns an AgentRun; fatalLine turns the
// returned PID and an expected message into a pattern for standard error. The tests cover requests
// that print and leave with 0, start-up failures with 1 or 3, and a run that has to outlive its
// limit. A TempDir must outlast the run that uses its files.
struct AgentRun {
  int exit_code = -1;  // -1: still running when the limit ran out (killed)
  std::string out;
  std::string err;
  pid_t pid = 0;
};

using TempDir = ::qv::testing::TempDir;

// Runs the agent with `args` (after the loopback-only base options) and
// exactly the environment `env`; ends it by PID when it is still running
// after `limit`.
AgentRun runAgent(std::vector<std::string> args, std::vector<std::string> env,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::vector<std::string> argv_s = {QV_AGENT_BINARY, "--api-uri=http://127.0.0.1:9/api",
                                     "--aggr-uri=127.0.0.1:9", "--fetch-config=false"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers lead into argv_s and env, so neither may change from here until the exec. execve
  // needs each array to end in a null pointer.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original descriptors out of the agent, while the copies dup2 makes on
  // 1 and 2 stay open across the exec. With the parent's write ends closed too, end of file
  // arrives once the agent's copies are gone.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  AgentRun r;
  r.pid = ::fork();
  // The child must not return into the test runner: if execve fails it leaves at once with 127,
  // which no test here expects.
  if (r.pid == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  // Both pipes are drained together, since an agent blocked on a full pipe could not get to its
  // exit.
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(r.pid, SIGKILL);
      killed = true;
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not only POLLIN: a hang-up without data has to reach read, whose 0 marks
      // the end of that stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(r.pid, &status, 0);
  // An agent that a signal ended keeps -1 as well, so -1 alone does not prove that the limit was
  // reached.
  if (!killed && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// The environment of every run: a search path and a configuration file
// list that holds one empty object, unless the case gives its own.
std::vector<std::string> baseEnv(const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  bool has_file = false;
  // rfind at position 0 tests for the prefix. A case's own list thus replaces the default instead
  // of giving the variable twice.
  for (const auto& e : extra) has_file = has_file || e.rfind("QV_CONFIG_FILE=", 0) == 0;
  if (!has_file) env.push_back("QV_CONFIG_FILE=" + dir.Write("empty.conf", "{}"));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The message is inserted as a regular expression, so callers escape its special characters. The
// PID can be demanded exactly because exec keeps the one fork returned. Used with regex_match, the
// pattern also requires that nothing else was written to standard error.
std::string fatalLine(pid_t pid, const std::string& message) {
  return R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[FATAL\] pid\[)" + std::to_string(pid) + R"(\] )" +
         message + "\n";
}

constexpr char kHelpHead[] =
    "qv-docdb-control is Nimbrel's DocumentDB control agent.\n"
    "See --license for the terms governing your usage of this program.\n\n";

TEST(AgentExits, VersionAndBuildLine) {
  TempDir dir;
  for (const char* flag : {"--version", "-version", "--version=true"}) {
    AgentRun r = runAgent({flag}, baseEnv(dir));
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "qv-docdb-control version 1.8.284\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  AgentRun r = runAgent({"--build-version"}, baseEnv(dir));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(# Built (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} \d\d \d{4} )"
                        R"(\d\d:\d\d:\d\d \+0000 with \S+ \S+ for \S+ at [0-9a-f]{40}\n)")))
      << r.out;
}

// Requests for information are the command line's alone: from the
// environment or a configuration file they are ignored, and start-up goes
// on to its checks of the required options.
TEST(AgentExits, InformationalRequestsOnlyFromTheCommandLineAndMalformedFile) {
  TempDir dir;
  for (const char* request :
       {"VERSION", "BUILD_VERSION", "HELP", "H", "HELP_JSON", "HELP_SECRET", "LICENSE"}) {
    AgentRun r = runAgent({}, baseEnv(dir, {std::string("QV_") + request + "=true"}));
    // Exit code 3 is that of the missing token, so it shows that start-up went past the request.
    EXPECT_EQ(r.exit_code, 3) << request;
    EXPECT_EQ(r.out, "") << request;
  }
  AgentRun r =
      runAgent({}, baseEnv(dir, {"QV_CONFIG_FILE=" + dir.Write("v.conf", R"({"version": true,
      "help": true, "help-json": true, "help-secret": true, "license": true, "h": true,
      "build-version": true})")}));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");

  // The file is read even for a request that would otherwise print and leave: a broken one wins
  // over --version.
  r = runAgent({"--version"},
               baseEnv(dir, {"QV_CONFIG_FILE=" + dir.Write("bad.conf", R"({"host-id": 1,)")}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex(fatalLine(r.pid, ".*bad\\.conf: .*")))) << r.err;
}

TEST(AgentExits, HelpForms) {
  TempDir dir;
  for (const char* flag : {"--help", "-h", "-help"}) {
    AgentRun r = runAgent({flag}, baseEnv(dir));
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out.rfind(kHelpHead, 0), 0u) << r.out;
    // The 44 dashes match the width of the heading: 31 columns before the value and 13 for
    // "Current value".
    EXPECT_NE(r.out.find("\n  Flag                         Current value\n" + std::string(44, '-') +
                         "\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  -api-token=\"\"                The token to use for API "
                         "communications\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("  -api-uri                     \"http://127.0.0.1:9/api\"\n"),
              std::string::npos);
    // The equals sign makes each name exact: "-h=" cannot be mistaken for the start of "-help=".
    for (const char* hidden : {"-license=", "-help-secret=", "-dry-run=", "-h=", "-pid-dir="}) {
      EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
    }
  }
}

TEST(AgentExits, HelpSecretListsHiddenOptionsAndMasksToken) {
  TempDir dir;
  AgentRun r = runAgent({"--help-secret", "--api-token=s3cret-value"}, baseEnv(dir));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.rfind(kHelpHead, 0), 0u);
  for (const char* line :
       {"  -license=\"false\"             Print the usage terms of this program\n",
        "  -pid-dir=\"/var/run\"          Directory where this program will write its PID file\n",
        "  -api-token                   \"<sensitive>\"\n",
        "  -fetch-config                \"false\"\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(r.out.find("s3cret-value"), std::string::npos);

  // Without a token too: the request comes before the required options.
  r = runAgent({"--help-secret"}, baseEnv(dir));
  EXPECT_EQ(r.exit_code, 0);
}

TEST(AgentExits, HelpJson) {
  TempDir dir;
  AgentRun r = runAgent({"--help-json"}, baseEnv(dir));
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["name"], "qv-docdb-control");
  EXPECT_EQ(doc["version"], "1.8.284");
  EXPECT_EQ(doc["synopsis"],
            "Nimbrel's DocumentDB control agent.\nSee --license for the terms governing your "
            "usage of this program.");
  // Checked on the raw text because nlohmann::json sorts the keys of an object, and the parsed
  // document no longer shows their order.
  EXPECT_EQ(r.out.rfind(R"({"name":"qv-docdb-control","version":"1.8.284","synopsis":)", 0), 0u);
  std::vector<std::string> names;
  for (const auto& o : doc["options"]) {
    EXPECT_EQ(o.size(), 3u) << o.dump();  // name, description, default: no scope
    names.push_back(o["name"]);
  }
  // Order matters too, and so does what is absent: dry-run and fetch-config, which the agent
  // accepts, must not be listed.
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "aggr-bin-proto", "aggr-uri", "api-token", "api-uri", "config-file", "help",
                "help-json", "host-id", "lock-dir", "log-dir", "log-level", "log-max-backups",
                "log-max-size", "log-type", "parameter-store-prefix", "proxy-uri", "version"}));
  // Position 10, counted from 0, is log-level in the list above.
  EXPECT_EQ(doc["options"][10]["description"], "Logging level (DISABLED, FATAL, ... DEBUG)");
}

TEST(AgentExits, License) {
  TempDir dir;
  AgentRun r = runAgent({"--license"}, baseEnv(dir));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Apache License"), std::string::npos);
  EXPECT_NE(r.out.find("Version 2.0, January 2004"), std::string::npos);
  // Guards the index below: with fewer than two characters, size() - 2 would wrap around.
  ASSERT_GE(r.out.size(), 2u);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_NE(r.out[r.out.size() - 2], '\n');  // the terms, then one line break
}

TEST(AgentExits, FailuresAndRequiredOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    const char* message;  // regular expression of the fatal line's message
  };
  // Code 3 stands for the missing token alone; the other failures here leave with 1. The token is
  // checked before the host id, so the first case, which lacks both, names only the token. A host
  // id of 0 counts as not given.
  const Case cases[] = {
      {{}, {}, 3, R"(api-token flag required\.)"},
      {{"--host-id=5"}, {}, 3, R"(api-token flag required\.)"},
      {{"--api-token=t"}, {}, 1, R"(host-id flag required\.)"},
      {{"--api-token=t", "--host-id=0"}, {}, 1, R"(host-id flag required\.)"},
      {{}, {"QV_API_TOKEN=t"}, 1, R"(host-id flag required\.)"},
      {{"--nope"}, {}, 1, "flag provided but not defined: -nope"},
      {{"--host-id=abc"}, {}, 1, R"(invalid value "abc" for flag -host-id: parse error)"},
      {{"--aggr-uri=,"}, {}, 1, R"(invalid value "," for flag -aggr-uri: empty list)"},
      {{"--dry-run=maybe"}, {}, 1, R"(invalid boolean value "maybe" for -dry-run: parse error)"},
      {{"--log-dir"}, {}, 1, "flag needs an argument: -log-dir"},
      {{"---x"}, {}, 1, "bad flag syntax: ---x"},
      // The store cannot be read without a region (the metadata service,
      // which could name one, is off).
      {{"--parameter-store-prefix=/p"},
       {"AWS_EC2_METADATA_DISABLED=true"},
       1,
       "MissingRegion: could not find region configuration for the parameter store: .*"},
      {{"--config-file=/nonexistent/x.conf"},
       {},
       1,
       "open /nonexistent/x.conf: no such file or directory"},
      // A rejected environment value is ignored; the token check comes next.
      {{}, {"QV_HOST_ID=zzz"}, 3, R"(api-token flag required\.)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    AgentRun r = runAgent(c.args, baseEnv(dir, c.env));
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(fatalLine(r.pid, c.message)))) << r.err;
  }
}

TEST(AgentExits, ValidOptionsKeepTheAgentRunning) {
  TempDir dir;
  // Half a second is how long the agent has to stay up; a start-up failure within that time would
  // show its own exit code instead.
  AgentRun r =
      runAgent({"--api-token=t", "--host-id=5", "--log-type=stderr", "--lock-dir=" + dir.path()},
               baseEnv(dir), std::chrono::milliseconds(500));
  EXPECT_EQ(r.exit_code, -1) << r.err;  // still running, then ended by the test
}

}  // namespace

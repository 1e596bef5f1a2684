// Parse: the order of sources, source records, bundles, the discovery pass
// and the informational exits.
#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <utility>

#include "config/test_registry.h"

namespace qv::config {
namespace {

using testing::TempDir;
using testing::TestRegistry;

// Both listed files are absent, and because the list is the registry's default rather than an
// assigned one, Parse skips them and succeeds. ListedFileMissingFailsOnlyWhenConfigFileAssigned
// covers the strict case.
TEST(ParseTest, NoSourcesKeepsDefaultsWithoutSourceRecords) {
  TempDir dir;
  TestRegistry r(dir.Path("missing.conf") + "," + dir.Path("missing2.conf"));
  r.DeclareOptions();
  ASSERT_TRUE(r.cfg->Parse().ok());
  // The exit code stays at -1 unless a request for information is acted on, which sets it to 0.
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_TRUE(r.cfg->sources().empty());
  EXPECT_EQ(r.Value("log-level"), "4");
  EXPECT_EQ(r.Value("aggr-uri"), "a.sock,127.0.0.1:1");
}

// Each case names the sources that carry log-level; the highest wins and
// records its tag.
struct PrecedenceCase {
  const char* cmdline;  // "" = not given
  const char* env;
  const char* file1;
  const char* file2;
  const char* api;
  const char* value;
  const char* source;
};

TEST(ParseTest, PrecedenceAcrossSources) {
  const PrecedenceCase cases[] = {
      {"1", "2", "3", "4", "5", "1", "cmdline"},
      {"", "2", "3", "4", "5", "2", "environ"},
      {"", "", "3", "4", "5", "3", "cfgfile"},
      {"", "", "", "4", "5", "4", "cfgfile"},
      {"", "", "", "", "5", "5", "api"},
      {"", "", "", "", "", "4", ""},
      {"1", "", "3", "", "", "1", "cmdline"},
      // The same rendering as before gives no source record.
      {"4", "", "", "", "", "4", "cmdline"},  // not marked before: "" -> "4" differs
      {"4", "2", "", "", "", "4", "cmdline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmdline) + "/" + c.env + "/" + c.file1 + "/" + c.file2 + "/" +
                 c.api);
    TempDir dir;
    // An empty text still writes a file, holding just {}, so both files exist in each row and
    // differ only in whether they carry log-level. The text goes in unquoted, so "3" becomes the
    // JSON number in {"log-level": 3}.
    const auto file = [&](const char* name, const char* v) {
      return dir.Write(name, *v ? std::string("{\"log-level\": ") + v + "}" : "{}");
    };
    // The file listed first has the higher rank: with 3 in one.conf and 4 in two.conf the value is
    // 3. Both record the same tag, cfgfile, so the value alone tells which file won.
    TestRegistry r(file("one.conf", c.file1) + "," + file("two.conf", c.file2));
    r.DeclareOptions();
    if (*c.cmdline) r.cmdline = {std::string("--log-level=") + c.cmdline};
    if (*c.env) r.env = {std::string("QV_LOG_LEVEL=") + c.env};
    ASSERT_TRUE(r.cfg->Parse().ok());
    // API values are merged after Parse has returned and fill only what is still unassigned. That
    // is why the 5 shows up just in the row where the other four sources are empty.
    if (*c.api) r.cfg->SetMultipleWithSource(kSourceApi, {{"log-level", c.api}});
    EXPECT_EQ(r.Value("log-level"), c.value);
    EXPECT_EQ(r.Source("log-level"), c.source);
  }
}

// A command-line value is recorded unless its text equals both the marked
// rendering (empty when unmarked) and the value from before Parse: an empty
// text over a non-empty default changes the value and is recorded.
TEST(ParseTest, CommandLineSourceRecordedExactlyWhenTheValueChanges) {
  struct Case {
    std::vector<std::string> cmdline;
    const char* option;
    const char* value;
    const char* source;
  };
  const Case cases[] = {
      {{"-api-token="}, "api-token", "", ""},  // empty default: unchanged
      {{"-log-dir="}, "log-dir", "", "cmdline"},
      {{"--config-file="}, "config-file", "", "cmdline"},
      {{"-host-id", "7"}, "host-id", "7", "cmdline"},
      {{"-log-dir=/a", "-log-dir=/var/log/x/"}, "log-dir", "/var/log/x/", "cmdline"},
      {{"-aggr-uri=a.sock,,127.0.0.1:1"}, "aggr-uri", "a.sock,127.0.0.1:1", "cmdline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline.front());
    TempDir dir;
    TestRegistry r(dir.Path("default.conf"));
    r.DeclareOptions();
    r.cmdline = c.cmdline;
    ASSERT_TRUE(r.cfg->Parse().ok());
    EXPECT_EQ(r.Value(c.option), c.value);
    EXPECT_EQ(r.Source(c.option), c.source);
  }
}

// An argument list handed to Parse replaces the process's command line: host-id becomes 2, not the
// 1 waiting in cmdline, and the source tag is args instead of cmdline.
TEST(ParseTest, ArgumentListUsesArgsTagAndIgnoresCommandLine) {
  TestRegistry r;
  r.DeclareOptions();
  r.cmdline = {"-host-id=1"};
  ASSERT_TRUE(r.cfg->Parse({"-host-id=2", "-dry-run"}).ok());
  EXPECT_EQ(r.Value("host-id"), "2");
  EXPECT_EQ(r.Source("host-id"), "args");
  EXPECT_EQ(r.Source("dry-run"), "args");
}

TEST(ParseTest, EnvironmentNamesAndRejectedValues) {
  TestRegistry r;
  r.DeclareOptions();
  // Letter case does not matter and '_' stands for '-', so QV_Log_Dir sets log-dir. An entry
  // without '=' (QV_HOST_ID) or with anything ahead of the prefix (XQV_HOST_ID) leaves host-id at
  // 0. Of several entries for one option the last stands, here "second". The text 1 for a boolean
  // reads back as true.
  r.env = {"QV_Log_Dir=/mixed",  "qv_api_token=lower",  "QV_=x",        "QV_HOST_ID",
           "QV_NO_SUCH=1",       "QV_LOG_LEVEL=abc",    "QV_DRY_RUN=1", "PATH=/bin",
           "QV_API_TOKEN=first", "QV_API_TOKEN=second", "XQV_HOST_ID=9"};
  // Parse succeeds although QV_LOG_LEVEL=abc cannot be read and QV_NO_SUCH names no option. The
  // same mistakes on the command line make Parse fail, as ParseFailureTextsSurface shows.
  ASSERT_TRUE(r.cfg->Parse().ok());
  EXPECT_EQ(r.Value("log-dir"), "/mixed");
  EXPECT_EQ(r.Value("api-token"), "second");
  EXPECT_EQ(r.Value("host-id"), "0");
  EXPECT_EQ(r.Value("log-level"), "4");  // rejected text: no effect
  EXPECT_EQ(r.Source("log-level"), "");
  EXPECT_EQ(r.Value("dry-run"), "true");
  EXPECT_EQ(r.Source("dry-run"), "environ");
}

// A list text that the option rejects ("," leaves no piece) has no effect,
// whichever source carries it: the list and its source stay as they were.
TEST(ParseTest, RejectedListTextKeepsTheListFromEverySource) {
  struct Case {
    const char* env;
    const char* file;
    Table api;
    const char* value;
    const char* source;
  };
  // A rejected text does not count as an assignment, so a lower source can still fill the option:
  // in the second row the environment's "," is dropped and the file's f.sock applies. In the last
  // row the environment's e.sock is accepted first, and the API's "," changes nothing.
  const Case cases[] = {
      {"QV_AGGR_URI=,", "{}", {}, "a.sock,127.0.0.1:1", ""},
      {"QV_AGGR_URI=,", R"({"aggr-uri": "f.sock"})", {}, "f.sock", "cfgfile"},
      {"", "{}", {{"aggr-uri", ","}}, "a.sock,127.0.0.1:1", ""},
      {"QV_AGGR_URI=,", "{}", {{"aggr-uri", ""}}, "a.sock,127.0.0.1:1", ""},
      {"QV_AGGR_URI=e.sock", "{}", {{"aggr-uri", ","}}, "e.sock", "environ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " " + c.file);
    TempDir dir;
    TestRegistry r(dir.Write("c.conf", c.file));
    r.DeclareOptions();
    if (*c.env) r.env = {c.env};
    ASSERT_TRUE(r.cfg->Parse().ok());
    r.cfg->SetMultipleWithSource(kSourceApi, c.api);
    EXPECT_EQ(r.Value("aggr-uri"), c.value);
    EXPECT_EQ(r.Source("aggr-uri"), c.source);
  }
}

TEST(ParseTest, NormalizeTable) {
  TestRegistry r;
  // Each entry is split at its first '=', so QV_A_B_C=x=y has the value x=y until the later entry
  // for the same name replaces it with z=w. QV_EMPTY= is kept with an empty value, while QV_NOEQ
  // is dropped. QVX_A is dropped too, since the prefix must be followed directly by '_'.
  const Table got = r.cfg->Normalize(
      {"QV_LOG_LEVEL=6", "QV_A_B_C=x=y", "QV_EMPTY=", "QV_NOEQ", "QVX_A=1", "QV_A_B_C=z=w"});
  EXPECT_EQ(got, (Table{{"log-level", "6"}, {"a-b-c", "z=w"}, {"empty", ""}}));
}

// Environment entries end their name at the first '=', so a prefix containing one could match
// nothing. The check comes before any source is applied: host-id is still 0 although the command
// line sets it to 5.
TEST(ParseTest, EnvironmentPrefixWithEqualsFailsBeforeAnything) {
  TestRegistry r;
  r.DeclareOptions();
  r.cfg->EnvPrefix = "Q=V";
  r.cmdline = {"-host-id=5"};
  EXPECT_EQ(r.cfg->Parse().message(), "invalid character in environment prefix: '='");
  EXPECT_EQ(r.Value("host-id"), "0");
}

TEST(ParseTest, ParseFailureTextsSurface) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"-host-id=x"}, "invalid value \"x\" for flag -host-id: parse error"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-aggr-uri=,"}, "invalid value \",\" for flag -aggr-uri: empty list"},
      {{"-profile=none"}, "invalid value \"none\" for flag -profile: invalid bundle value none"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      // Even a version request fails first on a malformed command line.
      {{"-version", "-log-level"}, "flag needs an argument: -log-level"},
  };
  // A failed command line neither exits nor prints: the caller gets the message in the returned
  // status, the exit code stays at -1 and the output stays empty.
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(error);
    TestRegistry r;
    r.DeclareOptions();
    r.cmdline = args;
    EXPECT_EQ(r.cfg->Parse().message(), error);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out.str(), "");
  }
}

TEST(ParseTest, OptionsAfterDoubleDashOrPositionalAreUnread) {
  TestRegistry r;
  r.DeclareOptions();
  // The "--" ends the options, so -dry-run before it is parsed, while -host-id=3 after it is left
  // in Args() unchanged and host-id keeps its default.
  r.cmdline = {"-dry-run", "--", "-host-id=3"};
  ASSERT_TRUE(r.cfg->Parse().ok());
  EXPECT_EQ(r.Value("host-id"), "0");
  EXPECT_EQ(r.cfg->Options().Args(), (std::vector<std::string>{"-host-id=3"}));
}

// The version, build-version, help and help-json requests, given on the
// command line or in the argument list handed to Parse.
struct ExitCase {
  std::vector<std::string> cmdline;
  const char* out_prefix;
};

TEST(ParseTest, InformationalExits) {
  // When two requests come together one wins: -version beats both --help and -build-version, and
  // -help-json beats -help even though it is given second. Just the start of the output is
  // compared, so the rest of the help text can change without touching these rows.
  const ExitCase cases[] = {
      {{"-version"}, "prog version 1.2.3\n"},
      {{"--version", "--help"}, "prog version 1.2.3\n"},
      {{"-version", "-build-version"}, "prog version 1.2.3\n"},
      {{"-build-version"}, "# Built today\n"},
      {{"-h"}, "prog is A test program.\n\n"},
      {{"-help"}, "prog is A test program.\n\n"},
      {{"-help-json"}, "{\"name\":\"prog\",\"version\":\"1.2.3\""},
      {{"-help", "-help-json"}, "{\"name\":\"prog\""},
  };
  for (const auto& c : cases) {
    for (bool as_args : {false, true}) {
      SCOPED_TRACE(std::string(c.out_prefix) + (as_args ? " (args)" : " (cmdline)"));
      TempDir dir;
      TestRegistry r(dir.Path("none.conf"));
      r.DeclareOptions();
      r.cmdline = c.cmdline;
      // The exit is recorded in exit_code instead of ending the test process, so Parse returns
      // here, with an ok status, even though an exit was requested.
      ASSERT_TRUE((as_args ? r.cfg->Parse(c.cmdline) : r.cfg->Parse()).ok());
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.out.str().substr(0, std::string(c.out_prefix).size()), c.out_prefix);
    }
  }
}

// A store that holds one page of parameters under every path.
class OnePageStore : public ParameterStore {
 public:
  explicit OnePageStore(std::vector<std::pair<std::string, std::string>> params)
      : params_(std::move(params)) {}
  // The requested path is put in front of each name, so the same parameters appear under whatever
  // prefix is asked for. The page has no next token, which ends the reading after one request, and
  // the token argument can be ignored.
  Result<std::optional<Page>> GetParametersByPath(const std::string& path,
                                                  const std::string&) override {
    Page page;
    for (const auto& [name, value] : params_)
      page.parameters.push_back(Parameter{path + name, value});
    return std::optional<Page>(std::move(page));
  }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// A request for information ends the process only from the command line.
// From the environment, a configuration file, the parameter store, the
// merged API values or a bundle choice made in any of them it is skipped
// like a name that is no option: nothing is printed, Parse succeeds, the
// option keeps its default without a source, and the source's other values
// still apply. A store parameter "help" must not stop every start.
TEST(ParseTest, InformationalRequestsFromOtherSourcesAreIgnored) {
  const char* const kRequests[] = {"version", "build-version", "help", "h", "help-json", "license"};
  for (const char* where : {"environ", "cfgfile", "awsps", "api"}) {
    for (const std::string name : kRequests) {
      for (bool by_bundle : {false, true}) {
        SCOPED_TRACE(std::string(where) + " " + name + (by_bundle ? " by bundle" : ""));
        // Either the request itself or a bundle choice naming it, with a
        // second value from the same source.
        std::vector<std::pair<std::string, std::string>> values = {{"log-level", "6"}};
        // With by_bundle the source says mode=asks, and the bundle declared below turns that into
        // the request. Without it the source names the request directly, for example version=true.
        values.emplace_back(by_bundle ? "mode" : name, by_bundle ? "asks" : "true");
        TempDir dir;
        // Builds one JSON object from the pairs, such as {"log-level": "6","help": "true"}. The
        // comma is written once the text has grown past the opening brace, so none precedes the
        // first pair.
        std::string file = "{";
        for (const auto& [k, v] : values) {
          file += (file.size() > 1 ? "," : "") + ("\"" + k + "\": \"" + v + "\"");
        }
        TestRegistry r(std::string(where) == "cfgfile" ? dir.Write("c.conf", file + "}")
                                                       : dir.Path("none.conf"));
        r.DeclareOptions();
        r.cfg->Options().Bool("license", false, "Terms");
        r.cfg->CommandLineOnly({"license"});
        r.cfg->Options().AddBundle("mode", {{"asks", {name}}}, "Mode");
        if (std::string(where) == "environ") {
          // The pairs are taken by copy because the name is rewritten in place, help-json becoming
          // HELP_JSON. Taken by reference, the change would spoil the names that the API branch
          // reads from the same list later.
          for (auto [k, v] : values) {
            for (char& ch : k) ch = ch == '-' ? '_' : static_cast<char>(std::toupper(ch));
            r.env.push_back("QV_" + k + "=" + v);
          }
        }
        if (std::string(where) == "awsps") {
          r.store = std::make_unique<OnePageStore>(values);
          // The prefix makes Parse read the store, so it comes from the command line, apart from
          // the values under test.
          r.cmdline = {"-parameter-store-prefix=/qv"};
        }
        ASSERT_TRUE(r.cfg->Parse().ok());
        if (std::string(where) == "api") {
          r.cfg->SetMultipleWithSource(kSourceApi, Table(values.begin(), values.end()));
        }
        EXPECT_EQ(r.exit_code, -1);
        EXPECT_EQ(r.out.str(), "");
        EXPECT_EQ(r.Value(name), "false");
        EXPECT_EQ(r.Source(name), "");
        // This shows that the source really was read: its log-level of 6 arrived, so the request
        // was skipped by itself and not along with everything else.
        EXPECT_EQ(r.Value("log-level"), "6");
      }
    }
  }
}

// The command line's own requests still act, also through a bundle choice
// made there, and the application's command-line-only options are set.
TEST(ParseTest, CommandLineBundleAndApplicationRequestsStillAct) {
  TestRegistry r;
  r.DeclareOptions();
  r.cfg->Options().Bool("license", false, "Terms");
  r.cfg->CommandLineOnly({"license"});
  // The bundle "asks" switches on help, so choosing it on the command line acts like -help: the
  // help text is printed and the exit code is 0. The second registry checks an option that Parse
  // merely has to set, with its source recorded like that of an ordinary option.
  r.cfg->Options().AddBundle("mode", {{"asks", {"help"}}}, "Mode");
  ASSERT_TRUE(r.cfg->Parse({"-mode=asks"}).ok());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.str().rfind("prog is A test program.\n\n", 0), 0u);

  TestRegistry l;
  l.DeclareOptions();
  l.cfg->Options().Bool("license", false, "Terms");
  l.cfg->CommandLineOnly({"license"});
  l.cmdline = {"-license"};
  ASSERT_TRUE(l.cfg->Parse().ok());
  EXPECT_EQ(l.Value("license"), "true");
  EXPECT_EQ(l.Source("license"), "cmdline");
}

TEST(ParseTest, MalformedFileFailsEvenVersion) {
  TempDir dir;
  // The JSON stops after the colon. The files are read before a version request is acted on, so
  // the error wins, names the file, and nothing is printed.
  TestRegistry r(dir.Write("bad.conf", "{\"host-id\": "));
  r.DeclareOptions();
  r.cmdline = {"--version"};
  Status s = r.cfg->Parse();
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("bad.conf"), std::string::npos) << s.message();
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out.str(), "");
}

TEST(ParseTest, FailedDiscoveryRollsBackFileListAndSources) {
  TempDir dir;
  // The text is valid JSON but an array, and a configuration file has to be an object.
  const std::string bad = dir.Write("bad.conf", "[1]");
  TestRegistry r(dir.Path("default.conf"));
  r.DeclareOptions();
  r.env = {"QV_CONFIG_FILE=" + bad, "QV_LOG_DIR=/env"};
  r.cmdline = {"-host-id=4"};
  EXPECT_FALSE(r.cfg->Parse().ok());
  // The environment had already pointed the list at bad.conf when the failure came. Parse puts the
  // default list back and drops the marks and sources, including those of host-id, which the
  // command line had set correctly.
  EXPECT_EQ(r.cfg->ConfigFile, dir.Path("default.conf"));
  EXPECT_TRUE(r.cfg->sources().empty());
  EXPECT_FALSE(r.cfg->flagWasSet("host-id"));
  EXPECT_FALSE(r.cfg->flagWasSet("config-file"));
}

TEST(ParseTest, ConfigFileListFromEachSource) {
  TempDir dir;
  const std::string from_env = dir.Write("env.conf", R"({"log-dir": "/from-env-file"})");
  const std::string from_cmd = dir.Write("cmd.conf", R"({"log-dir": "/from-cmd-file"})");
  {
    TestRegistry r(dir.Path("default.conf"));
    r.DeclareOptions();
    r.env = {"QV_CONFIG_FILE=" + from_env};
    ASSERT_TRUE(r.cfg->Parse().ok());
    EXPECT_EQ(r.Value("log-dir"), "/from-env-file");
    EXPECT_EQ(r.Source("config-file"), "environ");
  }
  {
    TestRegistry r(dir.Path("default.conf"));
    r.DeclareOptions();
    r.env = {"QV_CONFIG_FILE=" + from_env};
    // The command line's list replaces the environment's as a whole, so env.conf contributes
    // nothing. The source of log-dir is still cfgfile, because a file supplied the value; the
    // command line merely chose which file.
    r.cmdline = {"-config-file", from_cmd};
    ASSERT_TRUE(r.cfg->Parse().ok());
    EXPECT_EQ(r.Value("log-dir"), "/from-cmd-file");
    EXPECT_EQ(r.Source("log-dir"), "cfgfile");
    EXPECT_EQ(r.cfg->ConfigFile, from_cmd);
  }
}

TEST(ParseTest, ListedFileMissingFailsOnlyWhenConfigFileAssigned) {
  TempDir dir;
  const std::string good = dir.Write("good.conf", "{}");
  {  // default list with a gap and a missing file: skipped
    TestRegistry r(good + ",," + dir.Path("missing.conf"));
    r.DeclareOptions();
    EXPECT_TRUE(r.cfg->Parse().ok());
  }
  {
    TestRegistry r;
    r.DeclareOptions();
    // The file before and after the gap exists, so the error comes from the empty piece itself,
    // which is opened as a file with an empty name. The default list above skips the same gap.
    r.cmdline = {"-config-file=" + good + ",," + good};
    EXPECT_EQ(r.cfg->Parse().message(), "open : no such file or directory");
  }
  {
    TestRegistry r;
    r.DeclareOptions();
    r.cmdline = {"-config-file=" + dir.Path("missing.conf")};
    EXPECT_EQ(r.cfg->Parse().message(),
              "open " + dir.Path("missing.conf") + ": no such file or directory");
  }
}

TEST(ParseTest, BundlesThroughEverySource) {
  struct Case {
    std::vector<std::string> cmdline;
    std::vector<std::string> env;
    const char* file;
    Table api;
    const char* level;
    const char* level_source;
    const char* dry_source;
  };
  // The debug bundle sets log-level to 6 and dry-run to true; quiet sets log-level to 1 and leaves
  // dry-run alone, hence the empty dry-run source in the last row. Within one source a direct
  // value beats the bundle's wherever it stands: -profile=debug followed by -log-level=2 gives 2.
  const Case cases[] = {
      // A bundle on the command line fills what the command line left open,
      // ahead of the environment.
      {{"-profile=debug"}, {"QV_LOG_LEVEL=5"}, "{}", {}, "6", "cmdline", "cmdline"},
      {{"-profile=debug", "-log-level=2"}, {}, "{}", {}, "2", "cmdline", "cmdline"},
      // An environment bundle comes after direct environment values but
      // before the files.
      {{}, {"QV_PROFILE=debug", "QV_LOG_LEVEL=5"}, "{}", {}, "5", "environ", "environ"},
      {{}, {"QV_PROFILE=debug"}, R"({"log-level": 3})", {}, "6", "environ", "environ"},
      // A file bundle comes after every file's direct values.
      {{}, {}, R"({"profile": "debug", "log-level": 3})", {}, "3", "cfgfile", "cfgfile"},
      {{}, {}, R"({"profile": "debug"})", {}, "6", "cfgfile", "cfgfile"},
      // The API: direct values before bundle-derived ones.
      {{}, {}, "{}", {{"profile", "debug"}}, "6", "api", "api"},
      {{}, {}, "{}", {{"profile", "debug"}, {"log-level", "2"}}, "2", "api", "api"},
      // A bundle already chosen by an earlier source is not chosen again.
      {{"-profile=quiet"}, {}, "{}", {{"profile", "debug"}}, "1", "cmdline", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.level);
    TempDir dir;
    TestRegistry r(dir.Write("c.conf", c.file));
    r.DeclareOptions();
    r.cmdline = c.cmdline;
    r.env = c.env;
    ASSERT_TRUE(r.cfg->Parse().ok());
    r.cfg->SetMultipleWithSource(kSourceApi, c.api);
    EXPECT_EQ(r.Value("log-level"), c.level);
    EXPECT_EQ(r.Source("log-level"), c.level_source);
    EXPECT_EQ(r.Source("dry-run"), c.dry_source);
  }
}

// An unknown name given directly in the environment is ignored, but one inside a chosen bundle
// ends Parse with an error, whichever of these three sources made the choice.
TEST(ParseTest, BundleNamingUnknownOptionFailsParse) {
  for (const char* source : {"cmdline", "env", "file"}) {
    SCOPED_TRACE(source);
    TempDir dir;
    TestRegistry r(
        dir.Write("c.conf", std::string(source) == "file" ? R"({"profile": "broken"})" : "{}"));
    r.DeclareOptions();
    if (std::string(source) == "cmdline") r.cmdline = {"-profile=broken"};
    if (std::string(source) == "env") r.env = {"QV_PROFILE=broken"};
    EXPECT_EQ(r.cfg->Parse().message(), "no such flag -no-such-option");
  }
}

TEST(ParseTest, DiscoveryRecordsBundleHitsPerSource) {
  TempDir dir;
  TestRegistry r(dir.Write("c.conf", R"({"profile": "quiet"})"));
  r.DeclareOptions();
  r.env = {"QV_PROFILE=debug"};
  ASSERT_TRUE(r.cfg->Parse().ok());
  // Each source has an entry even when its bundles set nothing, and at() would throw without one.
  // The entry holds the options the bundle expands to, not the name of the chosen bundle.
  EXPECT_EQ(r.cfg->bundles().at("cmdline"), Table{});
  EXPECT_EQ(r.cfg->bundles().at("environ"), (Table{{"dry-run", "true"}, {"log-level", "6"}}));
  // The environment's choice is seen first; the file cannot choose again.
  EXPECT_EQ(r.cfg->bundles().at("cfgfile"), Table{});
  EXPECT_EQ(r.Value("profile"), "debug");
}

TEST(SetMultipleWithSourceTest, FillsOnlyUnassignedOptionsAndDropsFailures) {
  TestRegistry r;
  r.DeclareOptions();
  r.cmdline = {"-host-id=9"};
  ASSERT_TRUE(r.cfg->Parse().ok());
  // The four values show the four outcomes: host-id is already assigned and keeps 9, log-dir is
  // filled, and the unreadable log-level and the unknown name are dropped without a word to the
  // caller.
  r.cfg->SetMultipleWithSource(
      kSourceApi, {{"host-id", "1"}, {"log-dir", "/api"}, {"log-level", "x"}, {"unknown", "1"}});
  EXPECT_EQ(r.Value("host-id"), "9");
  EXPECT_EQ(r.Source("host-id"), "cmdline");
  EXPECT_EQ(r.Value("log-dir"), "/api");
  EXPECT_EQ(r.Source("log-dir"), "api");
  EXPECT_EQ(r.Value("log-level"), "4");
  EXPECT_EQ(r.Source("log-level"), "");
  EXPECT_EQ(r.Source("profile"), "");
}

TEST(SetMultipleWithSourceTest, BundleItselfIsNeitherMarkedNorSourced) {
  TestRegistry r;
  r.DeclareOptions();
  ASSERT_TRUE(r.cfg->Parse().ok());
  // The choice takes effect, as log-dir shows, but only the options the bundle fills are marked
  // and given the api source. The bundle option changes its value without counting as assigned.
  r.cfg->SetMultipleWithSource(kSourceApi, {{"profile", "quiet"}});
  EXPECT_EQ(r.Value("profile"), "quiet");
  EXPECT_FALSE(r.cfg->flagWasSet("profile"));
  EXPECT_EQ(r.Source("profile"), "");
  EXPECT_EQ(r.Value("log-dir"), "/q");
  EXPECT_EQ(r.Source("log-dir"), "api");
}

TEST(SetMultipleTest, SkipsMarkedAndReturnsLastFailure) {
  TestRegistry r;
  r.DeclareOptions();
  ASSERT_TRUE(r.cfg->Parse({"-log-dir=/cmd"}).ok());
  // One failure does not stop the rest: log-level is rejected, zzz is still tried, and its error
  // is the one returned. The first argument is a free tag, recorded as the source of whatever was
  // set.
  Status s = r.cfg->setMultiple(
      "x", {{"log-dir", "/x"}, {"log-level", "bad"}, {"zzz", "1"}, {"host-id", "3"}});
  EXPECT_EQ(s.message(), "no such flag -zzz");
  EXPECT_EQ(r.Value("log-dir"), "/cmd");
  EXPECT_EQ(r.Value("host-id"), "3");
  EXPECT_EQ(r.Source("host-id"), "x");
}

// A parameter store answering from a fixed list of pages per path.
class FakeStore : public ParameterStore {
 public:
  // Paths are keyed with their trailing slash. An empty optional in the list stands for a reply
  // that carries no page.
  std::map<std::string, std::vector<std::optional<Page>>> pages;  // path -> pages by index
  std::vector<std::string> requests;

  Result<std::optional<Page>> GetParametersByPath(const std::string& path,
                                                  const std::string& token) override {
    // Each request is logged as path and token joined by '|', before the failure check, so failed
    // requests are logged as well.
    requests.push_back(path + "|" + token);
    if (path == "/fail/") return kit::Error("AccessDeniedException");
    auto& list = pages[path];
    // The token is the page's index as decimal text, and no token means page 0. An index past the
    // end gives an empty page without a token, which ends the paging.
    size_t i = token.empty() ? 0 : static_cast<size_t>(std::stoi(token));
    if (i >= list.size()) return std::optional<Page>(Page{});
    return list[i];
  }
};

ParameterStore::Parameter param(const char* name, const char* value) {
  return {std::string(name), std::string(value)};
}

TEST(ParameterStoreTest, NoClientFailsParse) {
  TestRegistry r;
  r.DeclareOptions();
  r.cmdline = {"-parameter-store-prefix=/a"};
  EXPECT_EQ(r.cfg->Parse().message(), "Failed to create ssm client");
}

TEST(ParameterStoreTest, PrefixesPagesAndPrecedence) {
  auto store = std::make_unique<FakeStore>();
  FakeStore* fake = store.get();
  ParameterStore::Page p1;
  // The missing parameter and the name "/a", shorter than the prefix "/a/", must both be passed
  // over without failing the page: host-id, which follows them, and the next page are still read.
  p1.parameters = {param("/a/log-dir", "/ps-a"), std::nullopt, param("/a", "short"),
                   param("/a/host-id", "12")};
  p1.next_token = "1";
  ParameterStore::Page p2;
  p2.parameters = {param("/a/log-dir", "/later-page"), param("/a/dry-run", "true")};
  p2.next_token = "1";  // the same token again ends the paging
  ParameterStore::Page b1;
  b1.parameters = {param("/b/log-dir", "/ps-b"), param("/b/log-level", "nope"),
                   param("/b/api-token", "tok")};
  // The keys end in a slash although the environment says "/a": a slash is added where it is
  // missing, and "/b/" is used as it is.
  fake->pages["/a/"] = {p1, p2};
  fake->pages["/b/"] = {b1};

  TestRegistry r;
  r.DeclareOptions();
  r.store = std::move(store);
  r.env = {"QV_PARAMETER_STORE_PREFIX=/a,/b/", "QV_HOST_ID=5"};
  ASSERT_TRUE(r.cfg->Parse().ok());
  // The second page of "/a/" offers the token 1 that fetched it, so reading moves on to "/b/"
  // after two requests.
  EXPECT_EQ(fake->requests, (std::vector<std::string>{"/a/|", "/a/|1", "/b/|"}));
  // The first value found stands: page one of "/a/" beats both page two and "/b/". The environment
  // outranks the store, so host-id is 5 and not 12, and the unreadable log-level "nope" is
  // dropped.
  EXPECT_EQ(r.Value("log-dir"), "/ps-a");
  EXPECT_EQ(r.Source("log-dir"), "awsps");
  EXPECT_EQ(r.Value("host-id"), "5");
  EXPECT_EQ(r.Source("host-id"), "environ");
  EXPECT_EQ(r.Value("dry-run"), "true");
  EXPECT_EQ(r.Value("api-token"), "tok");
  EXPECT_EQ(r.Value("log-level"), "4");
}

TEST(ParameterStoreTest, RequestFailureAndMissingReplyEndParse) {
  for (const char* prefix : {"/fail", "/gone"}) {
    auto store = std::make_unique<FakeStore>();
    // A reply without a page is an error of its own, "unexpected EOF", and is not taken for the
    // end of the paging. A failed request passes on the store's message unchanged.
    store->pages["/gone/"] = {std::nullopt};
    TestRegistry r;
    r.DeclareOptions();
    r.store = std::move(store);
    r.cmdline = {std::string("-parameter-store-prefix=") + prefix};
    EXPECT_EQ(r.cfg->Parse().message(),
              std::string(prefix) == "/fail" ? "AccessDeniedException" : "unexpected EOF");
  }
}

// A store that makes each page from the request; every request moves the
// registry's clock on by `step`. It fails a request past the page bound, so
// that a reading that would never stop fails instead of hanging the test.
class PagingStore : public ParameterStore {
 public:
  using MakePage = std::function<Page(const std::string& token, int n)>;
  // The clock is borrowed, not owned, and must outlive the store, since each request writes to it.
  PagingStore(MakePage make, std::chrono::steady_clock::time_point* clock,
              std::chrono::steady_clock::duration step)
      : make_(std::move(make)), clock_(clock), step_(step) {}

  Result<std::optional<Page>> GetParametersByPath(const std::string&,
                                                  const std::string& token) override {
    *clock_ += step_;
    // The guard is looser than the bound under test: after 1000 pages one further request is still
    // answered. Asking once too often therefore shows up as a count of 1001, and the error stops a
    // reading that goes on beyond that.
    if (requests > kMaxStorePages) return kit::Error("asked past the page bound");
    // The page number passed on is the count before this request, so the first page is 0. A
    // refused request is not counted.
    return std::optional<Page>(make_(token, requests++));
  }
  int requests = 0;

 private:
  MakePage make_;
  std::chrono::steady_clock::time_point* clock_;
  std::chrono::steady_clock::duration step_;
};

// The store pages for ever, in a circle or with a new token each time, or
// hands out more than any real prefix holds: the reading ends with an error
// that names the prefix and the bound, at the bound's value and not before.
TEST(ParameterStoreTest, PagingThatNeverEndsFailsAtItsBounds) {
  using Page = ParameterStore::Page;
  using std::chrono::seconds;
  // A store of `total` parameters, `per_page` on a page, each with name and
  // value `size` bytes together.
  auto store = [](size_t total, size_t per_page = 1, size_t size = 16) {
    // Page n holds the parameters from n * per_page up to the total. With 10001 parameters at 1000
    // a page, page 10 holds just number 10000, which makes 11 requests. The value is padded to
    // fill size: the name /qv/o0 takes 6 bytes, so the usual 16 leave 10 for the value. The size
    // must not be smaller than the name, or the unsigned subtraction wraps.
    return [=](const std::string&, int n) {
      Page p;
      const size_t first = static_cast<size_t>(n) * per_page;
      for (size_t i = first; i < std::min(total, first + per_page); ++i) {
        std::string name = "/qv/o" + std::to_string(i);
        p.parameters.push_back(param(name.c_str(), std::string(size - name.size(), 'v').c_str()));
      }
      if (first + per_page < total) p.next_token = "t" + std::to_string(n + 1);
      return p;
    };
  };
  // The pages are empty, so only the tokens matter. For A, B the pages give A, B, A, and the third
  // repeats the token of the first: an error after 3 requests. For A alone the second page repeats
  // the token that fetched it, which is a normal end.
  auto circle = [](std::vector<std::string> tokens) {
    return [=](const std::string&, int n) {
      Page p;
      p.next_token = tokens[static_cast<size_t>(n) % tokens.size()];
      return p;
    };
  };
  const std::string in_prefix = R"(parameter store prefix "/qv/": )";
  struct Case {
    const char* name;
    PagingStore::MakePage make;
    // Time is counted from before the first request. A step of exactly the limit leaves the
    // elapsed time equal to it when the second request is due, which is still allowed; one second
    // more is over, and the reading stops after one request.
    std::chrono::steady_clock::duration step;  // of the clock with each request
    int want_requests;
    std::string want_error;  // "" expects success
  };
  const Case cases[] = {
      {"the same token twice in a row ends it", circle({"A"}), seconds(0), 2, ""},
      {"A, B, A, B ...", circle({"A", "B"}), seconds(0), 3,
       in_prefix + "the store's paging goes round in a circle (page 3 gives the token of an "
                   "earlier page)"},
      {"A, B, C, A ...", circle({"A", "B", "C"}), seconds(0), 4,
       in_prefix + "the store's paging goes round in a circle (page 4 gives the token of an "
                   "earlier page)"},
      {"the most pages", store(kMaxStorePages), seconds(0), kMaxStorePages, ""},
      {"a new token on every page", store(size_t{1} << 40), seconds(0), kMaxStorePages,
       in_prefix + "more than 1000 pages"},
      {"the most parameters", store(kMaxStoreParameters, 1000), seconds(0), 10, ""},
      {"one parameter more", store(kMaxStoreParameters + 1, 1000), seconds(0), 11,
       in_prefix + "more than 10000 parameters"},
      {"the most bytes", store(1, 1, kMaxStoreBytes), seconds(0), 1, ""},
      {"one byte more", store(1, 1, kMaxStoreBytes + 1), seconds(0), 1,
       in_prefix + "more than 16 MiB of names, values and page tokens"},
      // Time is checked before each request after the first.
      {"the longest time", store(2), kMaxStoreReadTime, 2, ""},
      {"past the time", store(2), kMaxStoreReadTime + seconds(1), 1,
       in_prefix + "reading took longer than 5m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the store and the registry, which both keep pointing at it, so that it is
    // destroyed after them. As the two share it, time moves only when a request is made.
    std::chrono::steady_clock::time_point now{};
    auto fake = std::make_unique<PagingStore>(c.make, &now, c.step);
    PagingStore* seen = fake.get();
    TestRegistry r;
    r.clock = [&now] { return now; };
    r.DeclareOptions();
    r.store = std::move(fake);
    r.cmdline = {"-parameter-store-prefix=/qv"};
    EXPECT_EQ(r.cfg->Parse().message(), c.want_error);
    EXPECT_EQ(seen->requests, c.want_requests);
  }
}

TEST(RegistryTest, TypedReads) {
  TestRegistry r;
  r.DeclareOptions();
  ASSERT_TRUE(r.cfg
                  ->Parse({"-host-id=18446744073709551615", "-log-level=-3", "-dry-run",
                           "-aggr-uri=u1,u2", "-api-token=t"})
                  .ok());
  // The number is the largest a uint64_t can hold, so it would not survive a detour through a
  // signed or floating-point type.
  EXPECT_EQ(r.cfg->GetUint64("host-id"), 18446744073709551615ull);
  EXPECT_EQ(r.cfg->GetInt64("log-level"), -3);
  EXPECT_TRUE(r.cfg->GetBool("dry-run"));
  EXPECT_EQ(r.cfg->GetList("aggr-uri"), (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(r.cfg->GetString("api-token"), "t");
  // A typed read must match the type the option was declared with. Reading a number as a string,
  // or a name that was not declared, throws instead of converting or returning a default.
  EXPECT_THROW(r.cfg->GetString("host-id"), std::logic_error);
  EXPECT_THROW(r.cfg->GetBool("nope"), std::logic_error);
}

TEST(RegistryTest, InitKeepsSensitiveAndHiddenButClearsSources) {
  TestRegistry r;
  r.DeclareOptions();
  // Hide accepts names that no option has. They are kept in the order given, after h and
  // build-version, which are already hidden.
  r.cfg->Hide({"dry-run", "never-registered"});
  ASSERT_TRUE(r.cfg->Parse({"-host-id=1"}).ok());
  EXPECT_EQ(r.Source("host-id"), "args");
  // Init forgets where values came from, but what was declared sensitive or hidden outlives it and
  // need not be declared again.
  r.cfg->Init();
  EXPECT_TRUE(r.cfg->sources().empty());
  EXPECT_EQ(r.cfg->sensitive(), (std::set<std::string>{"api-token"}));
  EXPECT_EQ(r.cfg->hidden(),
            (std::vector<std::string>{"h", "build-version", "dry-run", "never-registered"}));
}

}  // namespace
}  // namespace qv::config

// Configuration files: JSON values to option text, decoding failures,
// bounds, and the order among files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "config/config.h"
#include "config/test_registry.h"

namespace qv::config {
namespace {

using testing::TempDir;
using testing::TestRegistry;

TEST(JsonNumberTextTest, ShortestRoundTripWithPlainOrExponentForm) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {50, "50"},
      {-50, "-50"},
      {0.25, "0.25"},
      {1.5, "1.5"},
      {100000, "100000"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-05, "1.5e-05"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {1.0 / 3, "0.3333333333333333"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(JsonNumberText(v), text) << text;
  }
}

// Each JSON value as the text a text option receives.
TEST(ReadJsonBufferTest, ValuesToText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("plain")", "plain"},
      {R"("esc\"\\\n\u00e9")", "esc\"\\\n\xc3\xa9"},
      {"true", "true"},
      {"false", "false"},
      {"50", "50"},
      {"-0.25", "-0.25"},
      {"1000000", "1e+06"},
      {"1.5e-5", "1.5e-05"},
      {"12345678901234567890", "1.2345678901234567e+19"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"([1, "a b", true, null, [2]])", "[1 a b true <nil> [2]]"},
      {"{}", "map[]"},
      {R"({"b": 1, "a": {"z": "x", "B": [1]}})", "map[a:map[B:[1] z:x] b:1]"},
  };
  for (const auto& [json_value, text] : cases) {
    SCOPED_TRACE(json_value);
    TestRegistry r;
    r.DeclareOptions();
    ASSERT_TRUE(r.cfg->readJsonBuffer(std::string("{\"log-dir\": ") + json_value + "}").ok());
    EXPECT_EQ(r.Value("log-dir"), text);
    EXPECT_EQ(r.Source("log-dir"), "cfgfile");
  }
}

TEST(ReadJsonBufferTest, DocumentShapes) {
  struct Case {
    std::string bytes;
    bool ok;
    const char* log_dir;  // after the call
  };
  const Case cases[] = {
      {"", false, "/var/log/x/"},
      {"   ", false, "/var/log/x/"},
      {"null", true, "/var/log/x/"},
      {" \n{}\n ", true, "/var/log/x/"},
      {"[]", false, "/var/log/x/"},
      {"\"text\"", false, "/var/log/x/"},
      {"42", false, "/var/log/x/"},
      {"{} {}", false, "/var/log/x/"},
      {"{\"log-dir\": \"/a\"} x", false, "/var/log/x/"},
      {"{\"log-dir\": \"/a\",}", false, "/var/log/x/"},
      {"{\"log-dir\": \"/a\", \"log-dir\": \"/b\"}", true, "/b"},
      {"{\"unknown\": 1, \"log-dir\": \"/c\"}", true, "/c"},
      {"{\"log-dir\": \"\xff\xfe\"}", false, "/var/log/x/"},  // not UTF-8
      {std::string("{\"log-dir\": \"a\0b\"}", 19), false, "/var/log/x/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    TestRegistry r;
    r.DeclareOptions();
    Status s = r.cfg->readJsonBuffer(c.bytes);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (!s.ok()) {
      EXPECT_FALSE(s.message().empty());
    }
    EXPECT_EQ(r.Value("log-dir"), c.log_dir);
  }
}

TEST(ReadJsonBufferTest, RejectedValueEndsFileAfterEarlierMembers) {
  TestRegistry r;
  r.DeclareOptions();
  // Members are applied in key order: "api-token" before "host-id" before
  // "log-dir".
  Status s = r.cfg->readJsonBuffer(R"({"log-dir": "/z", "host-id": 1000000, "api-token": "t"})");
  EXPECT_EQ(s.message(), "invalid value \"1e+06\" for flag -host-id: parse error");
  EXPECT_EQ(r.Value("api-token"), "t");
  EXPECT_EQ(r.Value("log-dir"), "/var/log/x/");

  TestRegistry q;
  q.DeclareOptions();
  ASSERT_TRUE(q.cfg->readJsonBuffer(R"({"host-id": "1000000", "log-level": 999999})").ok());
  EXPECT_EQ(q.Value("host-id"), "1000000");
  EXPECT_EQ(q.Value("log-level"), "999999");
}

TEST(ReadJsonBufferTest, NestingBeyondBoundFailsWithoutCrash) {
  TestRegistry r;
  r.DeclareOptions();
  const auto nested = [](int depth) {
    return "{\"log-dir\": " + std::string(static_cast<size_t>(depth - 1), '[') +
           std::string(static_cast<size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(r.cfg->readJsonBuffer(nested(kMaxJsonDepth)).ok());
  Status s = r.cfg->readJsonBuffer(nested(kMaxJsonDepth + 1));
  EXPECT_NE(s.message().find("nesting deeper than"), std::string::npos) << s.message();
  // Far deeper input, as an attacker would write it, fails the same way.
  s = r.cfg->readJsonBuffer(std::string(1000000, '['));
  EXPECT_FALSE(s.ok());
}

// Damaged documents (bytes flipped, cut short, spliced) must come back as
// a success or a failure, never as a crash; run under the sanitizers.
TEST(ReadJsonBufferTest, DamagedDocumentsNeverCrash) {
  const std::string seed =
      R"({"log-dir": "/a\u00e9", "host-id": "12", "aggr-uri": ["x", {"k": [1.5e3, null]}],)"
      R"( "dry-run": true, "log-level": -3})";
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string doc = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          doc[at] = static_cast<char>(rng() % 256);
          break;
        case 1:
          doc.erase(at, 1 + rng() % 8);
          break;
        default:
          doc.insert(at, doc.substr(rng() % doc.size(), rng() % 16));
      }
      if (doc.empty()) doc = "{";
    }
    TestRegistry r;
    r.DeclareOptions();
    (void)r.cfg->readJsonBuffer(doc);
  }
}

TEST(ReadFileTest, OversizedFileFailsAndUnreadableFileIsSkipped) {
  TempDir dir;
  TestRegistry r;
  r.DeclareOptions();
  const std::string big =
      dir.Write("big.conf", "{\"log-dir\": \"" + std::string(kMaxConfigFileBytes, 'a') + "\"}");
  Status s = r.cfg->readFile(big);
  EXPECT_EQ(s.message(), "read " + big + ": file larger than 4194304 bytes");

  // A directory opens but cannot be read: skipped.
  ::mkdir(dir.Path("sub").c_str(), 0700);
  EXPECT_TRUE(r.cfg->readFile(dir.Path("sub")).ok());
}

TEST(ReadFileTest, DecodeFailureNamesTheFile) {
  TempDir dir;
  TestRegistry r;
  r.DeclareOptions();
  const std::string empty = dir.Write("empty.conf", "");
  Status s = r.cfg->readFile(empty);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind(empty + ": ", 0), 0u) << s.message();
}

TEST(ReadFileTest, EarlierFileWinsAndMarkedOptionsStay) {
  TempDir dir;
  const std::string one = dir.Write("one.conf", R"({"log-dir": "/one", "log-level": 6})");
  const std::string two = dir.Write("two.conf", R"({"log-dir": "/two", "host-id": 7})");
  TestRegistry r(one + "," + two);
  r.DeclareOptions();
  r.env = {"QV_LOG_LEVEL=2"};
  ASSERT_TRUE(r.cfg->Parse().ok());
  EXPECT_EQ(r.Value("log-dir"), "/one");
  EXPECT_EQ(r.Value("host-id"), "7");
  EXPECT_EQ(r.Value("log-level"), "2");
  EXPECT_EQ(r.Source("log-level"), "environ");
}

TEST(ReadFileTest, DefaultListFileThatExistsButIsEmptyFailsParse) {
  TempDir dir;
  TestRegistry r(dir.Write("empty.conf", "") + "," + dir.Path("missing.conf"));
  r.DeclareOptions();
  EXPECT_FALSE(r.cfg->Parse().ok());
}

}  // namespace
}  // namespace qv::config

// Configuration files: JSON values to option text, decoding failures,
// bounds, and the order among files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "config/config.h"
#include "config/test_registry.h"

namespace qv::config {
namespace {

using testing::TempDir;
using testing::TestRegistry;
using namespace std::chrono_literals;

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
  // A file of exactly the bound is read; one byte more is refused.
  const std::string head = "{\"log-dir\": \"";
  const std::string value(kMaxConfigFileBytes - head.size() - 2, 'a');
  ASSERT_TRUE(r.cfg->readFile(dir.Write("at.conf", head + value + "\"}")).ok());
  EXPECT_EQ(r.Value("log-dir"), value);
  const std::string big = dir.Write("big.conf", head + value + "a\"}");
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

// The writing end of a FIFO or pipe, played from another thread: after
// `delay` it opens the FIFO (once a reader has it open) or takes the pipe's
// write end, writes `data`, keeps its end open for `hold` and closes it.
class LateWriter {
 public:
  LateWriter(std::string fifo, std::string data, std::chrono::milliseconds delay,
             std::chrono::milliseconds hold = 0ms)
      : thread_([=] {
          std::this_thread::sleep_for(delay);
          const auto give_up = std::chrono::steady_clock::now() + 10s;
          int fd;
          while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                 errno == ENXIO && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(5ms);
          }
          finish(fd, data, hold);
        }) {}
  LateWriter(int write_fd, std::string data, std::chrono::milliseconds delay)
      : thread_([=] {
          std::this_thread::sleep_for(delay);
          finish(write_fd, data, 0ms);
        }) {}
  ~LateWriter() { thread_.join(); }

 private:
  static void finish(int fd, const std::string& data, std::chrono::milliseconds hold) {
    if (fd < 0) return;
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    std::this_thread::sleep_for(hold);
    ::close(fd);
  }
  std::thread thread_;
};

// A configuration file that is a FIFO is read to its end (within the time
// limit) exactly once per Parse, and what arrived counts like a file.
TEST(ReadFileTest, FifoIsReadToTheEndOnceAndDecodedLikeAFile) {
  struct Case {
    const char* name;
    const char* data;  // nullptr: no writer ever comes
    std::chrono::milliseconds delay, hold;
    const char* error;  // nullptr: success; else a part of the failure text
  };
  const Case cases[] = {
      {"late writer", R"({"api-token": "t"})", 300ms, 0ms, nullptr},
      {"half a document", R"({"api-token": )", 0ms, 0ms, "unexpected end of input"},
      {"no writer", nullptr, 0ms, 0ms, "(no end of data within 400ms)"},
      {"half, never ended", R"({"api-token": )", 0ms, 1500ms, "(no end of data within 400ms)"},
      {"whole, never ended", R"({"api-token": "t"})", 0ms, 1500ms, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string fifo = dir.Path("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TestRegistry r(fifo, 400ms);
    r.DeclareOptions();
    std::optional<LateWriter> writer;
    if (c.data != nullptr) writer.emplace(fifo, c.data, c.delay, c.hold);
    Status s = r.cfg->Parse();
    if (c.error == nullptr) {
      ASSERT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(r.Value("api-token"), "t");
      EXPECT_EQ(r.Source("api-token"), "cfgfile");
    } else {
      EXPECT_EQ(s.message().rfind(fifo + ": ", 0), 0u) << s.message();
      EXPECT_NE(s.message().find(c.error), std::string::npos) << s.message();
      EXPECT_EQ(r.Value("api-token"), "");
    }
  }
}

// A pipe whose writer is there but has not written yet, as with a shell's
// process substitution.
TEST(ReadFileTest, PipeWithASlowWriterIsWaitedFor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  TestRegistry r("/dev/fd/" + std::to_string(fds[0]));
  r.DeclareOptions();
  {
    LateWriter writer(fds[1], R"({"host-id": "12"})", 300ms);
    ASSERT_TRUE(r.cfg->Parse().ok());
  }
  ::close(fds[0]);
  EXPECT_EQ(r.Value("host-id"), "12");
}

}  // namespace
}  // namespace qv::config

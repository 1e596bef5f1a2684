#include "core/fmt/fmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::fmt {
namespace {

using namespace std::chrono_literals;

struct Named {
  std::string String() const { return "named-value"; }
};

TEST(Sprintf, VerbsFlagsAndWidths) {
  struct Case {
    std::string got, want;
  };
  const std::vector<std::string> list{"a", "b c"};
  const Case cases[] = {
      {Sprintf("will send %s profile every %v", "cpu", 30s), "will send cpu profile every 30s"},
      {Sprintf("%d|%5d|%-5d|%02d|%+d", 42, 42, 42, 7, 3), "42|   42|42   |07|+3"},
      {Sprintf("%d %d", int64_t{-9000000000}, uint64_t{18446744073709551615u}),
       "-9000000000 18446744073709551615"},
      {Sprintf("%x %#x %x", 255, 255, -255), "ff 0xff -ff"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("[%-30s]", "api"), "[api                           ]"},
      {Sprintf("[%-27s]", "x"), "[x                          ]"},
      {Sprintf("[%8s]", "right"), "[   right]"},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\""},
      {Sprintf("%v", list), "[a b c]"},
      {Sprintf("%q", list), "[\"a\" \"b c\"]"},
      {Sprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%s", kit::Error("connection refused")), "connection refused"},
      {Sprintf("%v", kit::Status()), "<nil>"},
      {Sprintf("%s", Named{}), "named-value"},
      {Sprintf("%v %v %v %v %v", 1.5, 1e6, 0.0001, 0.00001, 100.0), "1.5 1e+06 0.0001 1e-05 100"},
      {Sprintf("%v %v", 123456.0, float{0.1f}), "123456 0.1"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%s %d", "only"), "only %!d(MISSING)"},
      {Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
      {Sprintf("%s %v", 7, 'c'), "7 c"},
      {Sprintf("%X %c %f", 255, 65, 1.5), "255 65 1.5"},
      {Sprintf("%d", 90s), "90000000000"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%s", std::string_view("view")), "view"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%s", std::filesystem::path("/var/log/x.log")), "/var/log/x.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlanksOnlyBetweenNonTextNeighbours) {
  EXPECT_EQ(Sprint("a", 1, 2, "b", true), "a1 2btrue");
  EXPECT_EQ(Sprint(1, 2, 3), "1 2 3");
  EXPECT_EQ(Sprint(kit::Error("e1"), kit::Error("e2")), "e1 e2");
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprintln("error sending", "cpu", "profile:", kit::Error("timeout")),
            "error sending cpu profile: timeout\n");
  EXPECT_EQ(Sprintln(), "\n");
  EXPECT_EQ(Sprintln("n", 3, 1.25, 2s), "n 3 1.25 2s\n");
}

TEST(FormatDuration, CompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5us"},
      {10us, "10us"},
      {999999ns, "999.999us"},
      {-10us, "-10us"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {2h + 45min + 500ms, "2h45m0.5s"},
      {-2s, "-2s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Quote, EscapesLikeAGoLiteral) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"tab\there", "\"tab\\there\""},
      {"\x7f\x80", "\"\\x7f\\x80\""},        // DEL and an invalid byte
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},  // printable UTF-8 stays as it is
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\a\b\f\r\v", "\"\\a\\b\\f\\r\\v\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qv::fmt

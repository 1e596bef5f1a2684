// The JSON string escaper in both of its uses: API bodies (HTML-safe, short
// \b and \f) and the configuration description (neither).
#include "core/fmt/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::fmt {
namespace {

std::string quoted(std::string_view s, JsonEscape how) {
  std::string out;
  AppendJsonString(out, s, how);
  return out;
}

TEST(JsonString, EscapesByKind) {
  constexpr JsonEscape kApi{};
  constexpr JsonEscape kPlain{.html = false, .short_bf = false};
  struct Case {
    std::string in;
    std::string api;
    std::string plain;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")", R"("\u0001\u001f\u0000")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")", R"("<a&b>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      // Stray continuation, overlong, surrogate, beyond U+10FFFF, cut short.
      {"\x80|\xC0\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\xE2\x82",
       R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd")",
       R"("\ufffd|\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.in, kApi), c.api) << c.in;
    EXPECT_EQ(quoted(c.in, kPlain), c.plain) << c.in;
  }
}

TEST(JsonString, ValidUtf8TellsWhatTheEscaperWouldReplace) {
  struct Case {
    std::string in;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {std::string("a\x00\x7f", 3), true},
      {"\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"/qv\xff", false},           // never a UTF-8 byte
      {"\x80", false},              // stray continuation
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"ok\xE2\x82", false},        // cut short at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << c.in;
    EXPECT_EQ(quoted(c.in, JsonEscape{}).find("\\ufffd") == std::string::npos, c.valid) << c.in;
  }
}

// The bytes a JSON scan may take for structure: brackets, commas and colons
// inside strings (escaped quotes and backslashes included) are not.
TEST(JsonString, StructureSkipsWhatStringsHold) {
  const struct {
    std::string_view in;
    std::string_view structure;
  } cases[] = {
      {R"({"a":[1,2]})", R"({:[1,2]})"}, {R"(["x,]",{"y":"}"}])", R"([,{:}])"},
      {R"(["a\"],[",[]])", R"([,[]])"},  // an escaped quote does not end the string
      {R"(["a\\",[]])", R"([,[]])"},     // an escaped backslash does not escape the quote
      {R"(["\u005d"])", R"([])"},        {R"("open [)", ""},  // cut short inside a string
  };
  for (const auto& c : cases) {
    JsonStructure structure;
    std::string got;
    for (const char ch : c.in) {
      if (structure.Next(ch)) got += ch;
    }
    EXPECT_EQ(got, c.structure) << c.in;
  }
}

}  // namespace
}  // namespace qv::fmt

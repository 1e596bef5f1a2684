/*
 * Checks how each kind of option value turns text into a value and back. Table rows name a kind,
 * make() builds the matching object, and Set followed by String shows either the normalised text
 * or the error message. Further tests fix two rules the kinds share: rejected text changes
 * nothing, and a new assignment replaces the old one. The bundle test covers a value that selects
 * a named group of entries and expands it into a map.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv::config {
namespace {

struct KindCase {
  const char* kind;
  const char* text;
  bool ok;
  const char* rendered;  // after a successful assignment; error text otherwise
};

// Any kind not named here becomes a StringValue; the "text" rows rely on that.
std::unique_ptr<Value> make(std::string_view kind) {
  if (kind == "bool") return std::make_unique<BoolValue>();
  if (kind == "int") return std::make_unique<Int64Value>();
  if (kind == "uint") return std::make_unique<Uint64Value>();
  if (kind == "list") return std::make_unique<StringList>();
  return std::make_unique<StringValue>();
}

TEST(ValueKinds, AcceptAndRender) {
  // Integers take their base from the prefix: "0x1F" is 31, "017" is 1*8+7 = 15, and "08" fails
  // because 8 is no octal digit. Well-formed numbers that do not fit give a range error instead of
  // a parse error. The unsigned kind refuses any sign, even '+'. Lists drop empty pieces, so
  // ",a,,b," renders as "a,b", but they keep blanks, and a list with no pieces left is an error.
  const KindCase cases[] = {
      {"text", "", true, ""},
      {"text", " a,b ", true, " a,b "},
      {"bool", "1", true, "true"},
      {"bool", "t", true, "true"},
      {"bool", "T", true, "true"},
      {"bool", "TRUE", true, "true"},
      {"bool", "true", true, "true"},
      {"bool", "True", true, "true"},
      {"bool", "0", true, "false"},
      {"bool", "f", true, "false"},
      {"bool", "F", true, "false"},
      {"bool", "FALSE", true, "false"},
      {"bool", "false", true, "false"},
      {"bool", "False", true, "false"},
      {"bool", "yes", false, "parse error"},
      {"bool", "tRUE", false, "parse error"},
      {"bool", "", false, "parse error"},
      {"int", "42", true, "42"},
      {"int", "-42", true, "-42"},
      {"int", "+7", true, "7"},
      {"int", "0x1F", true, "31"},
      {"int", "0X1f", true, "31"},
      {"int", "017", true, "15"},
      {"int", "-0x10", true, "-16"},
      {"int", "0", true, "0"},
      {"int", "9223372036854775807", true, "9223372036854775807"},
      {"int", "-9223372036854775808", true, "-9223372036854775808"},
      {"int", "9223372036854775808", false, "value out of range"},
      {"int", "-9223372036854775809", false, "value out of range"},
      {"int", "08", false, "parse error"},
      {"int", "0x", false, "parse error"},
      {"int", "1e+06", false, "parse error"},
      {"int", "1.5", false, "parse error"},
      {"int", " 1", false, "parse error"},
      {"int", "", false, "parse error"},
      {"int", "-", false, "parse error"},
      {"uint", "18446744073709551615", true, "18446744073709551615"},
      {"uint", "0xffffffffffffffff", true, "18446744073709551615"},
      {"uint", "18446744073709551616", false, "value out of range"},
      {"uint", "0777", true, "511"},
      {"uint", "-1", false, "parse error"},
      {"uint", "+1", false, "parse error"},
      {"list", "a,b", true, "a,b"},
      {"list", ",a,,b,", true, "a,b"},
      {"list", " a , b", true, " a , b"},
      {"list", ",", false, "empty list"},
      {"list", "", false, "empty list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " <- \"" + c.text + "\"");
    auto v = make(c.kind);
    Status s = v->Set(c.text);
    EXPECT_EQ(s.ok(), c.ok) << s.message();
    if (c.ok) {
      EXPECT_EQ(v->String(), c.rendered);
    } else {
      EXPECT_EQ(s.message(), c.rendered);
    }
  }
}

TEST(ValueKinds, RejectedTextLeavesTheValueAsItWas) {
  struct Case {
    const char* kind;
    const char* good;
    const char* bad;
  };
  // The overflowing integer matters as much as the malformed one: a parser that stores a clamped
  // result before reporting the error would fail here.
  const Case cases[] = {
      {"bool", "true", "yes"}, {"int", "-5", "x"},   {"int", "7", "9223372036854775808"},
      {"uint", "5", "-1"},     {"list", "a,b", ","}, {"list", "a", ""},
      {"list", "x,,y", ",,,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " \"" + c.good + "\" then \"" + c.bad + "\"");
    auto v = make(c.kind);
    ASSERT_TRUE(v->Set(c.good).ok());
    // The rendered text is remembered instead of the input because the two can differ: "x,,y"
    // renders as "x,y".
    const std::string before = v->String();
    EXPECT_FALSE(v->Set(c.bad).ok());
    EXPECT_EQ(v->String(), before);
  }
}

TEST(ValueKinds, ListAssignmentReplacesWholeList) {
  std::vector<std::string> items{"old"};
  // The list writes through to the caller's vector, which must therefore outlive it.
  StringList list(&items);
  ASSERT_TRUE(list.Set("x,y").ok());
  ASSERT_TRUE(list.Set("z").ok());
  EXPECT_EQ(items, (std::vector<std::string>{"z"}));
}

TEST(BundleValue, SelectsKnownChoicesAndExpandsEntries) {
  // An entry splits at its first '=', so the URI keeps its own "a=b". An entry without '=' gets
  // the value "true", and for a repeated key the last one wins: log-level ends up as 7, not 6.
  Bundle b({{"small", {"log-level=6", "dry-run", "api-uri=http://h/x?a=b", "log-level=7"}},
            {"empty", {}}});
  EXPECT_FALSE(b.isSet());
  // Before any choice is made, get() gives an empty optional, not an empty map.
  EXPECT_FALSE(b.get().has_value());

  Status s = b.Set("huge");
  EXPECT_EQ(s.message(), "invalid bundle value huge");
  EXPECT_FALSE(b.isSet());

  ASSERT_TRUE(b.Set("small").ok());
  EXPECT_EQ(b.String(), "small");
  auto got = b.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::map<std::string, std::string>{
                      {"log-level", "7"}, {"dry-run", "true"}, {"api-uri", "http://h/x?a=b"}}));

  EXPECT_FALSE(b.Set("nope").ok());
  EXPECT_EQ(b.String(), "small");  // a rejected choice leaves the selection
}

}  // namespace
}  // namespace qv::config

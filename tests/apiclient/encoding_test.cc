// The byte-level pieces of the API client: JSON text of strings, floats and
// records, query strings, answer decoding and report masking.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "apiclient/answer.h"
#include "apiclient/endpoints.h"
#include "apiclient/json_writer.h"
#include "apiclient/masking.h"
#include "apiclient/records.h"
#include "core/fmt/json_string.h"

namespace qv::apiclient {
namespace {

std::string jsonString(std::string_view s) {
  std::string out;
  fmt::AppendJsonString(out, s);
  return out;
}

TEST(JsonString, EscapesLikeTheApiExpects) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text / ok", R"("plain text / ok")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // cut short
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // cut short, two bytes
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80x", R"("\ufffdx")"},                              // stray continuation
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.in), c.want) << c.want;
}

TEST(JsonFloat, ShortestFormWithExponentOnlyForTinyAndHuge) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {123456789.125, "123456789.125"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.in).ok());
    EXPECT_EQ(out, c.want);
  }
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    std::string out;
    EXPECT_FALSE(AppendJsonFloat(out, bad).ok());
  }
}

TEST(JsonWriter, SeparatesMembersAndNestedItems) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Uint(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("b");
  w.Int(-7);
  w.Key("c");
  w.Bool(false);
  w.EndObject();
  Result<std::string> out = w.Finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, R"({"a":[1,{},[],null],"b":-7,"c":false})");
}

Event lifecycleEvent() {
  Event e;
  e.Start = 1700000000;
  e.UUID = "0123abcd";
  e.Host = 42;
  e.Type = "Agent Startup";
  e.Level = "info";
  e.Message = "qv-docdb-control 1.8.284 started";
  return e;
}

TEST(Records, EventWithOnlyLifecycleFieldsLeavesOptionalMembersOut) {
  Result<std::string> j = ToJSON(lifecycleEvent());
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j,
            R"({"start":1700000000,"uuid":"0123abcd","host":42,"type":"Agent Startup","group":"",)"
            R"("metric":"","duration":0,"level":"info","score":0,"digest":"0",)"
            R"("message":"qv-docdb-control 1.8.284 started","meta":""})");
}

TEST(Records, EventWithEveryFieldSet) {
  Event e = lifecycleEvent();
  e.Host = std::numeric_limits<uint64_t>::max();
  e.Category = "c<1>";
  e.Group = "g";
  e.Metric = "m";
  e.Duration = 1.5;
  e.Score = 1e-7;
  e.Digest = std::numeric_limits<uint64_t>::max();
  e.Meta = "{}";
  e.Action = "act";
  e.Alert = 4294967295u;
  e.Internal = true;
  e.Resolved = true;
  Result<std::string> j = ToJSON(e);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(
      *j,
      R"({"start":1700000000,"uuid":"0123abcd","host":18446744073709551615,"type":"Agent Startup",)"
      R"("category":"c\u003c1\u003e","group":"g","metric":"m","duration":1.5,"level":"info",)"
      R"("score":1e-7,"digest":"18446744073709551615","message":"qv-docdb-control 1.8.284 started",)"
      R"("meta":"{}","action":"act","alert":4294967295,"internal":true,"resolved":true})");
}

TEST(Records, EventWithNaNCannotBeWritten) {
  Event e = lifecycleEvent();
  e.Score = std::nan("");
  EXPECT_FALSE(ToJSON(e).ok());
}

TEST(Records, AgentStatusTasksNullEmptyOrListed) {
  AgentStatus s;
  s.Pid = 4242;
  s.Version = "1.8.284";
  s.Started = 1700000000;
  s.Sha = "abc123";
  s.Ts = 1700000060;
  const std::string head =
      R"({"pid":4242,"version":"1.8.284","started":1700000000,"sha":"abc123","ts":1700000060,)";
  EXPECT_EQ(*ToJSON(s), head + R"("tasks":null})");
  s.Tasks.emplace();
  EXPECT_EQ(*ToJSON(s), head + R"("tasks":[]})");
  s.Tasks->push_back({"SendLoop", "OK", "", 1700000001});
  s.Tasks->push_back({"GetApiTraffic", "Warn", "queue \"samples\" full", 1700000002});
  EXPECT_EQ(*ToJSON(s),
            head + R"("tasks":[{"name":"SendLoop","status":"OK","event":"","ts":1700000001},)"
                   R"({"name":"GetApiTraffic","status":"Warn","event":"queue \"samples\" full",)"
                   R"("ts":1700000002}]})");
}

TEST(Records, ConfigDataSortedWithNullsAndOmissions) {
  ConfigData d;
  d.Elems["log-type"] = ConfigElem{"stderr", "cmdline", false};
  d.Elems["api-token"] = ConfigElem{"tok", "environ", true};
  d.Elems["b-unset"] = ConfigElem{std::nullopt, "", false};
  d.Elems["a-empty"] = ConfigElem{"", "", false};
  EXPECT_EQ(*ToJSON(d),
            R"({"Elems":{"a-empty":{"value":""},"api-token":{"value":"tok","source":"environ",)"
            R"("sensitive":true},"b-unset":{"value":null},"log-type":{"value":"stderr",)"
            R"("source":"cmdline"}}})");
  EXPECT_EQ(*ToJSON(ConfigData{}), R"({"Elems":{}})");
}

TEST(QueryString, SortedFormEncoded) {
  EXPECT_EQ(buildQueryString({}), "");
  EXPECT_EQ(buildQueryString({{"b", "x y"}, {"a", "1"}}), "?a=1&b=x+y");
  EXPECT_EQ(buildQueryString({{"k e", "a&b=c/\xc3\xa9~-_."}}), "?k+e=a%26b%3Dc%2F%C3%A9~-_.");
  EXPECT_EQ(buildQueryString({{"empty", ""}}), "?empty=");
}

TEST(DecodeAnswer, FirstValueOfTheBody) {
  const Status cut = kit::Error("unexpected EOF");
  struct Case {
    std::string body;
    Status body_status;
    bool ok;
    bool end_of_input;
    std::string want;  // dump of the value, or the error text (prefix)
  };
  const Case cases[] = {
      {R"({"a":"b"})", {}, true, false, R"({"a":"b"})"},
      {" \r\n\t[1,2] trailing junk", {}, true, false, "[1,2]"},
      {R"("x\"}" rest)", {}, true, false, R"("x\"}")"},
      {"123 456", {}, true, false, "123"},
      {"null", {}, true, false, "null"},
      {"", {}, false, true, "EOF"},
      {"  \n", {}, false, true, "EOF"},
      {"", cut, false, false, "unexpected EOF"},
      {R"({"a":)", {}, false, false, "unexpected EOF"},
      {R"({"a":"b)", cut, false, false, "unexpected EOF"},
      {"tru", {}, false, false, "unexpected EOF"},
      {R"({"a":"b"})", cut, true, false, R"({"a":"b"})"},  // whole value before the cut
      {"<html>", {}, false, false, "parse error"},
      {R"({"a" "b"})", {}, false, false, "parse error"},
      {"nul1", {}, false, false, "parse error"},
      {std::string(65, '[') + std::string(65, ']'), {}, false, false, "answer nested deeper"},
      // At the size bound and one byte past it.
      {"\"" + std::string(kMaxDecodedAnswerBytes - 2, 'a') + "\"",
       {},
       true,
       false,
       "\"" + std::string(kMaxDecodedAnswerBytes - 2, 'a') + "\""},
      {"\"" + std::string(kMaxDecodedAnswerBytes - 1, 'a') + "\"",
       {},
       false,
       false,
       "answer too large: 1048577 bytes, limit 1048576"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    Answer a = DecodeAnswer(c.body, c.body_status);
    EXPECT_EQ(a.status.ok(), c.ok) << a.status.message();
    EXPECT_EQ(a.end_of_input, c.end_of_input);
    if (a.status.ok()) {
      EXPECT_EQ(a.value.dump(), c.want);
    } else {
      EXPECT_EQ(a.status.message().rfind(c.want, 0), 0u) << a.status.message();
    }
  }
  // Within the depth limit.
  EXPECT_TRUE(DecodeAnswer(std::string(64, '[') + std::string(64, ']'), {}).status.ok());
}

TEST(DecodeTextMap, OnlyObjectsOfTexts) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* json;
    bool ok;
    std::optional<Map> want;
  };
  const Case cases[] = {
      {"null", true, std::nullopt},
      {"{}", true, Map{}},
      {R"({"log-type":"stderr","b":null})", true, Map{{"log-type", "stderr"}, {"b", ""}}},
      {R"({"a":1})", false, std::nullopt},
      {R"({"a":"x","b":true})", false, std::nullopt},
      {R"({"a":{"b":"c"}})", false, std::nullopt},
      {R"({"a":["b"]})", false, std::nullopt},
      {R"(["a","b"])", false, std::nullopt},
      {"5", false, std::nullopt},
      {R"("text")", false, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Map> out;
    Status s = DecodeTextMap(nlohmann::json::parse(c.json), out);
    EXPECT_EQ(s.ok(), c.ok) << c.json << ": " << s.message();
    EXPECT_EQ(out, c.want) << c.json;
  }
}

TEST(Masking, SecretsAndUrlPasswordsNeverLeaveInClear) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool sensitive;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"secret-key", "hunter2", false, "secret"},
      {"secret-key", "", false, ""},
      {"secret-key", std::nullopt, false, std::nullopt},
      {"secret-", "x", false, "secret"},
      {"secret", "hunter2", false, "hunter2"},  // no dash: an ordinary name
      {"secretkey", "hunter2", false, "hunter2"},
      {"api-token", "tok-123", true, "secret"},
      {"api-token", "", true, ""},
      {"proxy-uri", "http://bob:pa%40ss@proxy.example:3128", false,
       "http://bob:xxxxx@proxy.example:3128"},
      {"proxy-uri", "socks5://bob:pw@127.0.0.1:1080/x?y=z", false,
       "socks5://bob:xxxxx@127.0.0.1:1080/x?y=z"},
      {"proxy-uri", "socks5://bob@127.0.0.1:1080", false, "socks5://bob@127.0.0.1:1080"},
      {"proxy-uri", "http://proxy.example:3128/a@b", false, "http://proxy.example:3128/a@b"},
      {"api-uri", "https://u:p@api.example/api", false, "https://u:xxxxx@api.example/api"},
      {"log-dir", "/var/log/user:pw@x", false, "/var/log/user:pw@x"},
  };
  ConfigData in;
  for (const Case& c : cases) in.Elems[c.name] = ConfigElem{c.value, "cmdline", c.sensitive};
  const ConfigData before = in;
  for (const Case& c : cases) {
    ConfigData one;
    one.Elems[c.name] = ConfigElem{c.value, "cmdline", c.sensitive};
    ConfigData out = MaskedForReport(one);
    const ConfigElem& e = out.Elems.at(c.name);
    EXPECT_EQ(e.Value, c.sent) << c.name << " " << c.value.value_or("<absent>");
    EXPECT_EQ(e.Source, "cmdline");
    EXPECT_EQ(e.Sensitive, c.sensitive);
  }
  (void)MaskedForReport(in);
  EXPECT_EQ(in, before);
}

}  // namespace
}  // namespace qv::apiclient

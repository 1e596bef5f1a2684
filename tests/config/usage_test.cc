// Help text, JSON description and the current-configuration table.
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/test_registry.h"

namespace qv::config {
namespace {

using testing::TestRegistry;

// A registry with a long default (help on the next line), an empty
// default, a sensitive option and a hidden one.
void declare(TestRegistry& r) {
  // Set before Init so that the registry's own -config-file option takes this text as its default.
  // It is also long enough to push that option's help onto a line of its own.
  r.cfg->ConfigFile = "/etc/x/a-long-file-name.conf,/etc/x/b.conf";
  r.cfg->Init();
  // Hiding works by name and comes here before the option is declared; CompactWithoutScopes hides
  // after declaring, so both orders have to work.
  r.cfg->Hide({"secret-mode"});
  OptionSet& o = r.cfg->Options();
  o.String("api-token", "dflt", "The token");
  o.String("empty", "", "Nothing <here> & \"there\"");
  o.Bool("secret-mode", false, "Hidden one");
  o.Int64("exactly", 12345, "Fits");                   // "  -exactly=\"12345\"" is 18 columns
  o.String("twenty-nine-chars-x", "ab", "At 30");      // "  -twenty-nine-chars-x=\"ab\"" = 27
  o.String("twenty-nine-chars-xyz", "ab", "At 30");    // 29 columns
  o.String("twenty-nine-chars-xyzw", "ab", "At 30");   // exactly 30 columns
  o.String("twenty-nine-chars-xyzwv", "ab", "At 31");  // 31 columns: next line
  // Masking applies to the current value only: HelpLayout still expects the default "dflt" in
  // plain text.
  r.cfg->AddSensitive("api-token");
}

TEST(UsageTest, HelpLayout) {
  TestRegistry r;
  declare(r);
  // Both options move away from their defaults so that the two halves of the output differ: the
  // upper list keeps printing "dflt" and "", while the table below shows the masked token and
  // "now".
  ASSERT_TRUE(r.cfg->Parse({"-api-token=s3cret", "-empty=now"}).ok());
  r.cfg->Usage(false);
  // The flag column is 30 wide and one space follows it. A flag of exactly 30 columns therefore
  // still shares its line with the help, while one of 31 breaks the line and the help starts after
  // 30 blanks plus that space.
  const std::string pad30(30, ' ');
  // Options come out sorted by name, whatever the order of declaration, and -h, -build-version and
  // -secret-mode are missing from both halves because they are hidden.
  const std::string want =
      "prog is A test program.\n"
      "\n"
      "  -api-token=\"dflt\"            The token\n"
      "  -config-file=\"/etc/x/a-long-file-name.conf,/etc/x/b.conf\"\n" +
      pad30 +
      " Read configuration from this array of files\n"
      "  -empty=\"\"                    Nothing <here> & \"there\"\n"
      "  -exactly=\"12345\"             Fits\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -twenty-nine-chars-x=\"ab\"    At 30\n"
      "  -twenty-nine-chars-xyz=\"ab\"  At 30\n"
      "  -twenty-nine-chars-xyzw=\"ab\" At 30\n"
      "  -twenty-nine-chars-xyzwv=\"ab\"\n" +
      pad30 +
      " At 31\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"/etc/x/a-long-file-name.conf,/etc/x/b.conf\"\n"
      "  -empty                       \"now\"\n"
      "  -exactly                     \"12345\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -twenty-nine-chars-x         \"ab\"\n"
      "  -twenty-nine-chars-xyz       \"ab\"\n"
      "  -twenty-nine-chars-xyzw      \"ab\"\n"
      "  -twenty-nine-chars-xyzwv     \"ab\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(r.out.str(), want);
}

TEST(UsageTest, AllListsHiddenOptionsAndQuotesValues) {
  TestRegistry r;
  declare(r);
  // A real tab and a 0x01 byte go in; the table must print them as the visible escapes \t and
  // \x01, so that a value cannot break the layout.
  ASSERT_TRUE(r.cfg->Parse({"-empty=tab\there\x01"}).ok());
  r.cfg->Usage(true);
  const std::string text = r.out.str();
  // Each hidden option is looked for with its full padding, in the option list or in the table of
  // current values. Only presence is checked here; HelpLayout covers the order.
  for (const char* line : {"  -h=\"false\"                   Show this usage message\n",
                           "  -build-version=\"false\"       Show build version and exit\n",
                           "  -secret-mode=\"false\"         Hidden one\n",
                           "  -empty                       \"tab\\there\\x01\"\n",
                           "  -secret-mode                 \"false\"\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(UsageTest, HelpWithoutAllLeavesHiddenOut) {
  TestRegistry r;
  declare(r);
  r.cfg->Usage(false);
  // A bare "-h" would also match -help, so the name is tried with each character that can follow
  // it: '=' in the option list, a blank or a line end in the table.
  for (const char* name : {"-h=", "-build-version", "-secret-mode", "-h ", "-h\n"}) {
    EXPECT_EQ(r.out.str().find(name), std::string::npos) << name;
  }
}

TEST(UsageJsonTest, CompactWithoutScopes) {
  TestRegistry r;
  r.cfg->BuildVersion = "# Built <now> & \"then\"";
  r.cfg->Init();
  r.cfg->Options().String("a", "x\ty\x01\xff", "Ünïcode \xe2\x80\xa8");
  r.cfg->Hide({"a"});
  r.cfg->UsageJSON(false, false);
  // Without the first flag the hidden options "a", "h" and "build-version" are left out and no
  // entry has a scope key. Quotes in the build version are escaped, but <, > and & stay as they
  // are.
  EXPECT_EQ(r.out.str(),
            "{\"name\":\"prog\",\"version\":\"1.2.3\",\"synopsis\":\"A test program.\","
            "\"buildVersion\":\"# Built <now> & \\\"then\\\"\",\"options\":["
            "{\"name\":\"config-file\",\"description\":\"Read configuration from this array "
            "of files\",\"default\":\"\"},"
            "{\"name\":\"help\",\"description\":\"Show this usage message\",\"default\":"
            "\"false\"},"
            "{\"name\":\"help-json\",\"description\":\"Show this usage message as JSON\","
            "\"default\":\"false\"},"
            "{\"name\":\"parameter-store-prefix\",\"description\":\"Parameter store prefixes "
            "comma separated\",\"default\":\"\"},"
            "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":"
            "\"false\"}]}\n");

  r.out.str("");
  std::string json = r.cfg->MarshalJSON();
  // MarshalJSON, unlike the call above, includes hidden options and gives each entry a scope, so
  // "a" appears only here.
  EXPECT_NE(json.find("{\"name\":\"a\",\"description\":\"Ünïcode \\u2028\",\"default\":"
                      "\"x\\ty\\u0001\\ufffd\",\"scope\":\"hidden\"}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("{\"name\":\"h\",\"description\":\"Show this usage message\","
                      "\"default\":\"false\",\"scope\":\"hidden\"}"),
            std::string::npos);
  EXPECT_NE(json.find("{\"name\":\"help\",\"description\":\"Show this usage message\","
                      "\"default\":\"false\",\"scope\":\"public\"}"),
            std::string::npos);
}

TEST(UsageJsonTest, IndentedAndWithoutSynopsis) {
  TestRegistry r;
  // An empty synopsis removes the key altogether: in the expected head, buildVersion follows
  // version directly.
  r.cfg->Synopsis = "";
  r.cfg->BuildVersion = "b";
  // Brackets, braces, comma and colon inside a string value must not be taken for structure when
  // the output is indented; the default has to come back unbroken.
  r.cfg->ConfigFile = "[x]{y},z:";
  r.cfg->Init();
  r.cfg->UsageJSON(false, true);
  const std::string text = r.out.str();
  const std::string head =
      "{\n"
      "  \"name\": \"prog\",\n"
      "  \"version\": \"1.2.3\",\n"
      "  \"buildVersion\": \"b\",\n"
      "  \"options\": [\n"
      "    {\n"
      "      \"name\": \"config-file\",\n"
      "      \"description\": \"";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("      \"default\": \"[x]{y},z:\"\n    },\n    {\n"), std::string::npos)
      << text;
  // The last 12 characters are the closing lines of the last option, the array and the object,
  // including the final line feed.
  EXPECT_EQ(text.substr(text.size() - 12), "    }\n  ]\n}\n");
}

TEST(CurrentConfigTest, EveryOptionWithSourceAndSensitiveFlag) {
  TestRegistry r;
  r.DeclareOptions();
  r.cfg->Hide({"dry-run"});
  // The process hands out this member when it is asked, so setting it after construction works as
  // long as it happens before Parse. The variable QV_API_TOKEN reaches the option api-token.
  r.env = {"QV_API_TOKEN=tok"};
  ASSERT_TRUE(r.cfg->Parse({"-host-id=3"}).ok());
  const CurrentOptions cur = r.cfg->CurrentConfig();
  EXPECT_EQ(cur.size(), 14u);  // 7 of the registry, 7 declared (hidden included)
  // An ASSERT inside the lambda leaves only the lambda, so the remaining options are still
  // checked. The count comes first because at() throws on a missing key.
  const auto is = [&](const char* name, const char* value, const char* source, bool sensitive) {
    SCOPED_TRACE(name);
    ASSERT_EQ(cur.count(name), 1u);
    const CurrentOption& c = cur.at(name);
    EXPECT_EQ(c.Value, value);
    EXPECT_EQ(c.Source, source);
    EXPECT_EQ(c.Sensitive, sensitive);
  };
  // The value is returned unmasked, with the Sensitive flag beside it; hiding it is left to
  // whoever prints it, as the usage table does.
  is("api-token", "tok", "environ", true);
  is("host-id", "3", "args", false);
  // An empty source marks an option that nothing has set, so its value is still the default.
  is("dry-run", "false", "", false);
  is("h", "false", "", false);
  is("aggr-uri", "a.sock,127.0.0.1:1", "", false);
}

}  // namespace
}  // namespace qv::config

/*
 * Runs argument lists through an OptionSet and compares the outcome with expected text. Fixture
 * registers the options and renders the set as three short strings: the values, the marked names
 * and the unread arguments. The table test parses one list per row and checks the error and all
 * three strings, after failures as well as successes. The remaining tests cover setting by name,
 * visiting order, saved state and duplicate names. Each test and each row builds its own set, so
 * nothing carries over between them.
 */
#include "config/option_set.h"

#include <gtest/gtest.h>

namespace qv::config {
namespace {

// A set with one option of every kind, to run argument lists against.
struct Fixture {
  // Must stay the first member: the initialisers below call into it, and members are initialised
  // in declaration order.
  OptionSet set{"prog"};
  std::string* text = set.String("text", "", "a text");
  bool* flag = set.Bool("flag", false, "a boolean");
  int64_t* num = set.Int64("num", 4, "a signed number");
  uint64_t* id = set.Uint64("id", 0, "an unsigned number");
  std::vector<std::string>* list = set.List("list", {"x", "y"}, "a list");
  Bundle* bundle = set.AddBundle("mode", {{"fast", {"flag"}}}, "a bundle");

  // The list is read back through Lookup() and its String(), so the comparison also covers the
  // comma-joined form, as in "x,y".
  std::string State() const {
    return "text=" + *text + " flag=" + (*flag ? "1" : "0") + " num=" + std::to_string(*num) +
           " id=" + std::to_string(*id) + " list=" + set.Lookup("list")->value->String() +
           " mode=" + bundle->String();
  }
  // Names come out in name order, not in the order they were set: "-num=0x10 -id 017" gives
  // "id;num;".
  std::string Marks() const {
    std::string out;
    set.VisitMarked([&](const Option& o) { out += o.name + ";"; });
    return out;
  }
  // Brackets keep argument boundaries visible, so two arguments cannot pass for one.
  std::string Rest() const {
    std::string out;
    for (const auto& a : set.Args()) out += "[" + a + "]";
    return out;
  }
};

struct SyntaxCase {
  std::vector<std::string> args;
  const char* error;  // "" for success
  const char* state;  // values after the parse (also after a failure)
  const char* marks;
  const char* rest;  // arguments left unread
};

TEST(CommandLineSyntax, Table) {
  // Also expected where an option is given its default explicitly: "-text=" leaves this text
  // unchanged but still marks "text;".
  const char* kDefault = "text= flag=0 num=4 id=0 list=x,y mode=";
  // A boolean never takes the next argument, so "-flag false" sets it to true and leaves "[false]"
  // unread. Integers follow their base prefix: 0x10 is 16 and 017 is 15. Repeating a list replaces
  // it, and "-mode=fast" leaves flag at 0 although the bundle names it.
  const SyntaxCase cases[] = {
      {{}, "", kDefault, "", ""},
      {{"-text=a"}, "", "text=a flag=0 num=4 id=0 list=x,y mode=", "text;", ""},
      {{"--text=a"}, "", "text=a flag=0 num=4 id=0 list=x,y mode=", "text;", ""},
      {{"-text", "a"}, "", "text=a flag=0 num=4 id=0 list=x,y mode=", "text;", ""},
      {{"--text", "-flag"}, "", "text=-flag flag=0 num=4 id=0 list=x,y mode=", "text;", ""},
      {{"-text="}, "", kDefault, "text;", ""},
      {{"-text=a=b"}, "", "text=a=b flag=0 num=4 id=0 list=x,y mode=", "text;", ""},
      {{"-flag"}, "", "text= flag=1 num=4 id=0 list=x,y mode=", "flag;", ""},
      {{"-flag", "false"}, "", "text= flag=1 num=4 id=0 list=x,y mode=", "flag;", "[false]"},
      {{"-flag=false"}, "", kDefault, "flag;", ""},
      {{"-flag=T"}, "", "text= flag=1 num=4 id=0 list=x,y mode=", "flag;", ""},
      {{"-flag=yes"}, "invalid boolean value \"yes\" for -flag: parse error", kDefault, "", ""},
      {{"-flag="}, "invalid boolean value \"\" for -flag: parse error", kDefault, "", ""},
      {{"-num=0x10", "-id", "017"}, "", "text= flag=0 num=16 id=15 list=x,y mode=", "id;num;", ""},
      {{"-num=abc"}, "invalid value \"abc\" for flag -num: parse error", kDefault, "", ""},
      {{"-id=-1"}, "invalid value \"-1\" for flag -id: parse error", kDefault, "", ""},
      {{"-num"}, "flag needs an argument: -num", kDefault, "", ""},
      {{"-text"}, "flag needs an argument: -text", kDefault, "", ""},
      {{"-nope"}, "flag provided but not defined: -nope", kDefault, "", ""},
      {{"--nope=1"}, "flag provided but not defined: -nope", kDefault, "", ""},
      {{"---text=a"}, "bad flag syntax: ---text=a", kDefault, "", "[---text=a]"},
      {{"-=a"}, "bad flag syntax: -=a", kDefault, "", "[-=a]"},
      {{"--=a"}, "bad flag syntax: --=a", kDefault, "", "[--=a]"},
      {{"-list=a,b", "-list=c"}, "", "text= flag=0 num=4 id=0 list=c mode=", "list;", ""},
      {{"-list=,"},
       "invalid value \",\" for flag -list: empty list",
       kDefault,  // a rejected list text changes nothing
       "",
       ""},
      {{"-mode=fast"}, "", "text= flag=0 num=4 id=0 list=x,y mode=fast", "mode;", ""},
      {{"-mode=slow"},
       "invalid value \"slow\" for flag -mode: invalid bundle value slow",
       kDefault,
       "",
       ""},
      {{"-text=a", "-text=b"}, "", "text=b flag=0 num=4 id=0 list=x,y mode=", "text;", ""},
      // Parsing stops at "--" (consumed), at "-" and at the first non-option.
      {{"-flag", "--", "-num=1"},
       "",
       "text= flag=1 num=4 id=0 list=x,y mode=",
       "flag;",
       "[-num=1]"},
      {{"-", "-flag"}, "", kDefault, "", "[-][-flag]"},
      {{"word", "-flag"}, "", kDefault, "", "[word][-flag]"},
      // The first failure ends the parse; earlier assignments stay.
      {{"-num=1", "-bad", "-flag"},
       "flag provided but not defined: -bad",
       "text= flag=0 num=1 id=0 list=x,y mode=",
       "num;",
       "[-flag]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    // Built afresh for each row, because values and marks outlive a parse, even a failed one.
    Fixture f;
    Status s = f.set.Parse(c.args);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(s.ok(), std::string(c.error).empty());
    EXPECT_EQ(f.State(), c.state);
    EXPECT_EQ(f.Marks(), c.marks);
    // An undefined option is consumed before the failure, so "-bad" is gone and "[-flag]" remains,
    // while an argument with bad syntax such as "---text=a" stays unread.
    EXPECT_EQ(f.Rest(), c.rest);
  }
}

TEST(OptionSetTest, SetByNameMarksOnlyOnSuccess) {
  Fixture f;
  EXPECT_EQ(f.set.Set("nope", "1").message(), "no such flag -nope");
  // Set() returns the bare reason; the wording that quotes the value and the flag appears only in
  // errors from Parse().
  EXPECT_EQ(f.set.Set("num", "x").message(), "parse error");
  EXPECT_FALSE(f.set.IsMarked("num"));
  ASSERT_TRUE(f.set.Set("num", "9").ok());
  EXPECT_TRUE(f.set.IsMarked("num"));
  EXPECT_EQ(*f.num, 9);
}

TEST(OptionSetTest, DefaultsAndVisitOrder) {
  Fixture f;
  std::string order;
  // The set was filled starting with text and flag, yet the visit is sorted by name. Defaults are
  // given as text, so false and the list x,y can be compared directly.
  f.set.VisitAll([&](const Option& o) { order += o.name + "=" + o.default_value + ";"; });
  EXPECT_EQ(order, "flag=false;id=0;list=x,y;mode=;num=4;text=;");
}

TEST(OptionSetTest, SavedStateRestoresMarksAndArgs) {
  Fixture f;
  ASSERT_TRUE(f.set.Parse({"-num=1", "rest"}).ok());
  auto saved = f.set.SaveState();
  // This parse changes the marks, the arguments and a value, which lets the checks below tell what
  // RestoreState() brings back.
  ASSERT_TRUE(f.set.Parse({"-flag"}).ok());
  f.set.RestoreState(saved);
  EXPECT_EQ(f.Marks(), "num;");
  EXPECT_EQ(f.Rest(), "[rest]");
  EXPECT_TRUE(*f.flag);  // values are not part of the state
}

TEST(OptionSetTest, DuplicateNameIsAProgrammingError) {
  OptionSet set("prog");
  set.Bool("a", false, "");
  // The second declaration has another type, so the clash is on the name alone; it throws instead
  // of returning a Status.
  EXPECT_THROW(set.Int64("a", 0, ""), std::logic_error);
}

}  // namespace
}  // namespace qv::config

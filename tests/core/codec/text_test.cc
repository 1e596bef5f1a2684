// The text codings, each against a table of cases: which bytes each
// percent-encoding keeps, how decoding treats broken escapes, when a URL's
// password is hidden, path cleaning, ASCII case and method names.
#include "core/codec/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qv::codec {
namespace {

// Every byte value once, so that each set is checked in full: the bytes a
// set keeps come out as they are, every other byte as %XX in upper case.
TEST(PercentEncode, EachSetKeepsExactlyItsBytes) {
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  const struct {
    PercentKeep keep;
    std::string kept;
  } sets[] = {
      {PercentKeep::kUnreserved, unreserved},
      {PercentKeep::kUnreservedAndSlash, unreserved + "/"},
      {PercentKeep::kUserinfo, unreserved + "!$&'()*+,;="},
      {PercentKeep::kQueryForm, unreserved},
  };
  for (const auto& set : sets) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      std::string want;
      if (set.kept.find(c) != std::string::npos) {
        want = std::string(1, c);
      } else if (c == ' ' && set.keep == PercentKeep::kQueryForm) {
        want = "+";
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", b);
        want = buf;
      }
      EXPECT_EQ(PercentEncode(std::string(1, c), set.keep), want)
          << "byte " << b << " in set " << static_cast<int>(set.keep);
    }
  }
}

TEST(PercentEncode, Texts) {
  const struct {
    std::string in;
    PercentKeep keep;
    std::string want;
  } cases[] = {
      {"", PercentKeep::kUnreserved, ""},
      {"/a b/c~", PercentKeep::kUnreserved, "%2Fa%20b%2Fc~"},
      {"/a b/c~", PercentKeep::kUnreservedAndSlash, "/a%20b/c~"},
      {"/a%20b/", PercentKeep::kUnreservedAndSlash, "/a%2520b/"},
      {"p@ss:w/rd!", PercentKeep::kUserinfo, "p%40ss%3Aw%2Frd!"},
      {"x y&z=1+2", PercentKeep::kQueryForm, "x+y%26z%3D1%2B2"},
      {"\xc3\xa9", PercentKeep::kQueryForm, "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.want) << c.in;
}

TEST(PercentDecode, WellFormedEscapesDecodeAndBrokenOnesStay) {
  const struct {
    std::string in;
    std::string want;
    size_t bad;  // FindBadPercentEscape
  } cases[] = {
      {"", "", std::string::npos},
      {"plain", "plain", std::string::npos},
      {"a%20b%2fc%2F", "a b/c/", std::string::npos},
      {"%41", "A", std::string::npos},
      {"%00", std::string("\0", 1), std::string::npos},
      {"%ff%FF", "\xff\xff", std::string::npos},
      {"+", "+", std::string::npos},  // a plus is not a space here
      {"%", "%", 0},
      {"a%4", "a%4", 1},
      {"%zz", "%zz", 0},
      {"%4g", "%4g", 0},
      {"ok%20then%2", "ok then%2", 9},
      {"%%41", "%A", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PercentDecode(c.in), c.want) << c.in;
    EXPECT_EQ(FindBadPercentEscape(c.in), c.bad) << c.in;
  }
}

TEST(RedactUrlPassword, HidesOnlyAPasswordInTheUserPart) {
  const struct {
    std::string in;
    std::string any;    // kAnyScheme
    std::string valid;  // kValidScheme
  } cases[] = {
      {"socks5://user:pw@host:1080", "socks5://user:xxxxx@host:1080",
       "socks5://user:xxxxx@host:1080"},
      {"http://u:p:q@h/path?x=@y", "http://u:xxxxx@h/path?x=@y", "http://u:xxxxx@h/path?x=@y"},
      {"http://a:b@c@host", "http://a:xxxxx@host", "http://a:xxxxx@host"},
      {"http://u:@h", "http://u:xxxxx@h", "http://u:xxxxx@h"},
      {"http://user@host", "http://user@host", "http://user@host"},
      {"http://host:80/a:b@c", "http://host:80/a:b@c", "http://host:80/a:b@c"},
      {"not a url", "not a url", "not a url"},
      {"", "", ""},
      // The two differ only in what may come before "://".
      {"1http://u:p@h", "1http://u:xxxxx@h", "1http://u:p@h"},
      {"ht tp://u:p@h", "ht tp://u:xxxxx@h", "ht tp://u:p@h"},
      {"://u:p@h", "://u:xxxxx@h", "://u:p@h"},
      {"svn+ssh.x-y://u:p@h", "svn+ssh.x-y://u:xxxxx@h", "svn+ssh.x-y://u:xxxxx@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrlPassword(c.in, UrlScheme::kAnyScheme), c.any) << c.in;
    EXPECT_EQ(RedactUrlPassword(c.in, UrlScheme::kValidScheme), c.valid) << c.in;
  }
}

TEST(CleanPath, Lexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/var/log/nimbrel//x.log", "/var/log/nimbrel/x.log"},
      {"/var/log/nimbrel/", "/var/log/nimbrel"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"./a//b/", "a/b"},
      {"a/..", "."},
      {"...", "..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(AsciiCase, FoldsOnlyAToZ) {
  EXPECT_EQ(AsciiLower("Content-TYPE 09 \xc3\x89\xff@[`{"), "content-type 09 \xc3\x89\xff@[`{");
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"IPv6", "ipv6", true},
      {"TRUE", "true", true},
      {"true", "tru", false},
      {"@", "`", false},                // one apart from A and a, but not letters
      {"[", "{", false},                // likewise
      {"\xc3\x89", "\xc3\xa9", false},  // no folding outside ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(OperationName, FirstLetterAsWrittenOrRaised) {
  const struct {
    std::string method;
    std::string as_written, upper;
  } cases[] = {
      {"GET", "Get", "Get"},
      {"POST", "Post", "Post"},
      {"post", "post", "Post"},
      {"pOST", "post", "Post"},
      {"M-SEARCH", "M-search", "M-search"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OperationName(c.method, FirstLetter::kAsWritten), c.as_written) << c.method;
    EXPECT_EQ(OperationName(c.method, FirstLetter::kUpper), c.upper) << c.method;
  }
}

}  // namespace
}  // namespace qv::codec

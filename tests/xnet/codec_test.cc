// The byte codings: Base64, and gzip both ways, including the ways a gzip
// body can be cut short, corrupt or too large.
#include "xnet/codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv::xnet {
namespace {

TEST(Base64, PaddedStandardAlphabet) {
  // The bytes \xff\xfe give the six-bit groups 63, 63 and 56, the last one filled up with two zero
  // bits, hence "//4" and one "=". This case tells the standard alphabet from the URL one, which
  // has "_" for 63.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"\xff\xfe", "//4="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64(in), want);
}

TEST(Gzip, OneMemberWithPlainHeaderThatRoundTrips) {
  for (std::string in : {std::string(), std::string("{}"), std::string(100000, 'x')}) {
    Result<std::string> z = Gzip(in);
    ASSERT_TRUE(z.ok());
    // A gzip member has at least a 10-byte header and an 8-byte trailer.
    ASSERT_GE(z->size(), 18u);
    // Magic, deflate, no flags, no time stamp, no extra flags, unknown OS.
    EXPECT_EQ(z->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    std::string back;
    ASSERT_TRUE(Gunzip(*z, SIZE_MAX, &back).ok());
    EXPECT_EQ(back, in);
  }
  EXPECT_LT(Gzip(std::string(100000, 'x'))->size(), 1000u);
}

TEST(Gunzip, MembersInARowFormOneBody) {
  // A decoder that stopped after the first member would return just "hello, ".
  std::string two = *Gzip("hello, ") + *Gzip("world");
  std::string out;
  ASSERT_TRUE(Gunzip(two, SIZE_MAX, &out).ok());
  EXPECT_EQ(out, "hello, world");
}

TEST(Gunzip, FailuresKeepWhatWasDecoded) {
  const std::string text(50000, 'a');
  const std::string z = *Gzip(text);
  struct Case {
    std::string name;
    std::string in;
    size_t max;
    std::string error;
    std::string out;  // what *out holds afterwards
  };
  std::string corrupt = z;
  corrupt[1] = 'x';
  // The trailer is 8 bytes long, so cutting 4 leaves the compressed data whole: all the text comes
  // out, yet the call fails. The bound is inclusive: 50000 bytes pass with a max of 50000, while
  // 49999 gives an error and the first 49999 bytes.
  const Case cases[] = {
      {"cut short", z.substr(0, z.size() - 4), SIZE_MAX, "unexpected EOF", text},
      {"empty", "", SIZE_MAX, "unexpected EOF", ""},
      {"not gzip", "nope", SIZE_MAX, "gzip: incorrect header check", ""},
      {"bad magic", corrupt, SIZE_MAX, "gzip: incorrect header check", ""},
      {"too large", z, 1000, "http: response body too large", text.substr(0, 1000)},
      {"at the bound", z, text.size(), "", text},
      {"just past the bound", z, text.size() - 1, "http: response body too large",
       text.substr(0, text.size() - 1)},
  };
  for (const Case& c : cases) {
    // The preset text shows that old content is replaced even when nothing is decoded.
    std::string out = "stale";
    Status st = Gunzip(c.in, c.max, &out);
    EXPECT_EQ(st.message(), c.error) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace qv::xnet

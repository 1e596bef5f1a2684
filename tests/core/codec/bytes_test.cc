// The byte codings: Base64, hexadecimal, and gzip both ways, including the
// ways a gzip body can be cut short, corrupt or too large.
#include "core/codec/bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qv::codec {
namespace {

TEST(Base64, PaddedStandardAlphabet) {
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

TEST(HexLower, TwoLowerCaseDigitsPerByte) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {std::string("\x00", 1), "00"},
      {"\x0f\xf0", "0ff0"},
      {"\xab\xcd\xef\x12", "abcdef12"},
      {"\xff", "ff"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HexLower(in), want);
}

// Every level and window gives one plain gzip member that decodes to the
// input, whatever its size against the window sizes (512 bytes to 32 KiB).
TEST(Gzip, OneMemberWithPlainHeaderThatRoundTrips) {
  std::string mixed;
  for (int i = 0; mixed.size() < 70000; ++i) mixed += std::to_string(i * 7919 % 1000) + ",";
  const std::string inputs[] = {std::string(),           std::string("{}"),
                                std::string(512, 'y'),   std::string(513, 'y'),
                                mixed.substr(0, 5000),   mixed,
                                std::string(100000, 'x')};
  for (GzipWindow window : {GzipWindow::kFull, GzipWindow::kFitData}) {
    for (int level : {kGzipDefaultLevel, kGzipFastest}) {
      for (const std::string& in : inputs) {
        Result<std::string> z = Gzip(in, level, window);
        ASSERT_TRUE(z.ok()) << z.status().message();
        ASSERT_GE(z->size(), 18u);
        // Magic, deflate, no flags, no time stamp, extra flags 4 ("fastest")
        // at level 1, unknown OS.
        const char xfl = level == kGzipFastest ? '\x04' : '\x00';
        EXPECT_EQ(z->substr(0, 10),
                  std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + xfl + '\xff');
        std::string back;
        ASSERT_TRUE(Gunzip(*z, SIZE_MAX, &back).ok());
        EXPECT_EQ(back, in) << in.size() << " bytes, level " << level;
      }
    }
  }
  EXPECT_LT(Gzip(std::string(100000, 'x'))->size(), 1000u);
}

// A window sized to the data finds the matches a full one finds: a text
// that repeats at a distance just inside its length compresses as well.
TEST(Gzip, AWindowFitToTheDataCompressesLikeAFullOne) {
  std::string text;
  for (int i = 0; text.size() < 3000; ++i) text += std::to_string(i * 7919 % 10007) + " ";
  text += text;  // the second half repeats the first, ~3000 bytes back
  const size_t full = Gzip(text, kGzipFastest, GzipWindow::kFull)->size();
  const size_t fit = Gzip(text, kGzipFastest, GzipWindow::kFitData)->size();
  EXPECT_LT(fit, text.size() / 3);
  EXPECT_LE(fit, full + full / 20);
}

TEST(Gunzip, MembersInARowFormOneBody) {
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
    std::string out = "stale";
    Status st = Gunzip(c.in, c.max, &out);
    EXPECT_EQ(st.message(), c.error) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

}  // namespace
}  // namespace qv::codec

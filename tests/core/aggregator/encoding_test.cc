/*
 * Checks the two encodings of observations, binary frames and text lines. The binary encoder fills
 * a size-limited buffer with as many leading observations as fit and returns their number, so a
 * caller advances by that count and calls again. The text encoder appends one line per
 * observation, and a grouping function packs such lines into datagrams that it passes to a
 * callback. The tests compare exact bytes, sizes and split points, and check that input which
 * cannot be encoded leaves the output as it was.
 */
#include "core/aggregator/encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace qv::aggregator {
namespace {

using telemetry::Observation;

// Encodes one frame and returns a copy of its bytes, since the buffer ends with the call. The
// number of observations taken goes to count unless that is null.
std::vector<std::uint8_t> frameOf(std::span<const Observation> obs, std::size_t limit,
                                  std::size_t* count = nullptr) {
  FrameBuffer buf(limit);
  std::size_t n = encodeObservationsBinbuf(obs, buf);
  if (count) *count = n;
  return {buf.bytes().begin(), buf.bytes().end()};
}

TEST(Binbuf, OneObservationFrameByteForByte) {
  const Observation obs[] = {{1, "a.b", 2, 'c', 1000, 0}};
  std::size_t n = 0;
  auto got = frameOf(obs, kPacketFrameLimit, &n);
  // The header takes 16 bytes: total length (0x001D = 29), record count, 8 bytes of host and 4 of
  // time (0x3E8 = 1000). The record follows with 8 bytes for the double 2.0, the type 'c' (0x63),
  // the name length 3 and the name: 16 + 10 + 3 = 29.
  const std::vector<std::uint8_t> want = {
      0x00, 0x1D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03,
      0xE8, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63, 0x03, 0x61, 0x2E, 0x62};
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got, want);
}

TEST(Binbuf, TwoObservationFrameByteForByte) {
  const Observation obs[] = {{1, "a.b", 2, 'c', 1000, 0}, {1, "x", 0.5, 'g', 1000, 0}};
  std::size_t n = 0;
  auto got = frameOf(obs, kPacketFrameLimit, &n);
  ASSERT_EQ(n, 2u);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 4),
            (std::vector<std::uint8_t>{0x00, 0x28, 0x00, 0x02}));
  // The second record starts at offset 29 and takes 10 + 1 bytes, which gives 40 (0x28) in all. It
  // has no host or time of its own, as those are in the header.
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 29, got.end()),
            (std::vector<std::uint8_t>{0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0x67, 0x01, 0x78}));
}

TEST(Binbuf, HeaderTakesHostAndTimeFromFirstObservationBigEndian) {
  // Every byte of host and time is different, so a swapped or shifted byte would show.
  const Observation obs[] = {{0x0102030405060708ull, "n", -1.5, 'd', 0xA1B2C3D4u, 0}};
  auto got = frameOf(obs, kPacketFrameLimit);
  ASSERT_EQ(got.size(), 27u);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 4, got.begin() + 16),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4}));
  // -1.5 = 0xBFF8000000000000
  EXPECT_EQ(got[16], 0xBF);
  EXPECT_EQ(got[17], 0xF8);
  EXPECT_EQ(got[24], 'd');
}

TEST(Binbuf, SplitsTwentyFortyByteNamesIntoNineNineTwo) {
  std::vector<Observation> obs;
  for (int i = 0; i < 20; ++i) {
    std::string name(40, 'a' + static_cast<char>(i % 26));
    obs.push_back({9, name, static_cast<double>(i), 'g', 5, 0});
  }
  FrameBuffer buf(kPacketFrameLimit);
  std::vector<std::size_t> counts;
  // The span only views obs, so the vector must not grow while the loop runs.
  std::span<const Observation> rest(obs);
  while (!rest.empty()) {
    std::size_t n = encodeObservationsBinbuf(rest, buf);
    // A count of zero would keep the loop from ever advancing, so the test stops here in that
    // case.
    ASSERT_GT(n, 0u);
    counts.push_back(n);
    // Each record takes 10 + 40 bytes: nine make a frame of 466 bytes, and a tenth would bring it
    // to 516, over the limit. The buffer is reused, and each call replaces the previous frame.
    EXPECT_EQ(buf.size(), 16 + 50 * n);
    EXPECT_LE(buf.size(), kPacketFrameLimit);
    // The length and count fields describe the frame just written.
    EXPECT_EQ((buf.bytes()[0] << 8) | buf.bytes()[1], static_cast<int>(buf.size()));
    EXPECT_EQ((buf.bytes()[2] << 8) | buf.bytes()[3], static_cast<int>(n));
    rest = rest.subspan(n);
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{9, 9, 2}));
}

TEST(Binbuf, NamesOfEveryLengthArriveIntact) {
  std::vector<Observation> obs;
  for (std::size_t len = 0; len <= 70; ++len) {
    std::string name;
    // The letters depend on both position and name length, so a name copied from the wrong place
    // or cut short does not match by chance.
    for (std::size_t i = 0; i < len; ++i)
      name.push_back(static_cast<char>('A' + (i * 7 + len) % 26));
    obs.push_back({3, name, static_cast<double>(len), 'g', 4, 0});
  }
  obs.push_back({3, std::string(255, 'z'), 1, 'g', 4, 0});
  // All 72 records must fit into one frame: 16 + 72*10 + 2485 + 255 = 3476 bytes, where 2485 is
  // the sum of the lengths 0 to 70.
  FrameBuffer buf(kMaxFrameSize);
  ASSERT_EQ(encodeObservationsBinbuf(obs, buf), obs.size());
  // Walks the frame as a reader would: byte 9 of a record holds the name length, which leads to
  // the next record. Ending exactly at the buffer size proves that there are no gaps or stray
  // bytes.
  std::size_t pos = kFrameHeaderSize;
  for (const auto& o : obs) {
    ASSERT_LE(pos + kRecordHeaderSize, buf.size());
    const std::uint8_t* r = buf.bytes().data() + pos;
    ASSERT_EQ(r[9], o.Name.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + kRecordHeaderSize), r[9]), o.Name);
    pos += kRecordHeaderSize + r[9];
  }
  EXPECT_EQ(pos, buf.size());
}

TEST(Binbuf, NothingFitsLeavesBufferUntouched) {
  const Observation small[] = {{1, "a.b", 2, 'c', 1000, 0}};
  struct Case {
    const char* what;
    std::vector<Observation> obs;
    std::size_t limit;
  };
  // The second case needs 16 + 10 + 100 = 126 bytes against a limit of 100. The last one has ample
  // room but fails because 256 does not fit into one length byte.
  const Case cases[] = {
      {"empty input", {}, kPacketFrameLimit},
      {"record larger than an empty frame", {{1, std::string(100, 'x'), 1, 'c', 1, 0}}, 100},
      {"limit below the header size", {{1, "a", 1, 'c', 1, 0}}, 10},
      {"name longer than the length byte",
       {{1, std::string(256, 'x'), 1, 'c', 1, 0}},
       kStreamFrameLimit},
  };
  for (const auto& c : cases) {
    FrameBuffer empty(c.limit);
    EXPECT_EQ(encodeObservationsBinbuf(c.obs, empty), 0u) << c.what;
    EXPECT_EQ(empty.size(), 0u) << c.what;

    if (c.limit < 29) continue;  // the small frame itself would not fit
    FrameBuffer used(c.limit);
    ASSERT_EQ(encodeObservationsBinbuf(small, used), 1u);
    const std::vector<std::uint8_t> before(used.bytes().begin(), used.bytes().end());
    // On zero the earlier frame is still in the buffer, so a caller has to go by the returned
    // count and not by whether the buffer is empty.
    EXPECT_EQ(encodeObservationsBinbuf(c.obs, used), 0u) << c.what;
    EXPECT_EQ(std::vector<std::uint8_t>(used.bytes().begin(), used.bytes().end()), before)
        << c.what;
  }
}

TEST(Binbuf, OverlongNameEndsTheFrameBeforeIt) {
  // A name the length byte cannot express is never written; the frame stops
  // in front of it so that the caller can deal with it.
  const Observation obs[] = {{1, "ok", 1, 'c', 1, 0},
                             {1, std::string(256, 'x'), 2, 'c', 1, 0},
                             {1, "after", 3, 'c', 1, 0}};
  FrameBuffer buf(kStreamFrameLimit);
  EXPECT_EQ(encodeObservationsBinbuf(obs, buf), 1u);
  // Only "ok" was written: a 16-byte header and a record of 10 + 2 bytes. "after" is left out too,
  // although it would fit, because the frame holds an unbroken run from the start of the input.
  EXPECT_EQ(buf.size(), 16u + 12u);
  // 255 is the longest name that the length byte can hold, and it must still be accepted.
  const Observation max[] = {{1, std::string(255, 'y'), 1, 'c', 1, 0}};
  EXPECT_EQ(encodeObservationsBinbuf(max, buf), 1u);
  EXPECT_EQ(buf.bytes()[16 + 9], 255);
}

TEST(Line, Examples) {
  struct Case {
    Observation o;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Host 0 is left out of the line. Type 't' is rendered as a duration from nanoseconds, so 1500
  // becomes 1.5us. Other numbers are written out without an exponent, even 1e21 and 1.25e-7.
  const Case cases[] = {
      {{1, "a.b", 2, 'c', 1000, 0}, "1 a.b 2 c"},
      {{0, "a.b", 2, 'c', 1000, 0}, "a.b 2 c"},
      {{1, "a.b", 1500, 't', 1000, 0}, "1 a.b 1.5us t"},
      {{0, "m", 0.1, 'g', 0, 0}, "m 0.1 g"},
      {{0, "m", 100, 'd', 0, 0}, "m 100 d"},
      {{0, "m", 1e6, 'd', 0, 0}, "m 1000000 d"},
      {{0, "m", 1e21, 'd', 0, 0}, "m 1000000000000000000000 d"},
      {{0, "m", 1.25e-7, 'g', 0, 0}, "m 0.000000125 g"},
      {{0, "m", -3.75, 'g', 0, 0}, "m -3.75 g"},
      {{0, "m", 0, 'c', 0, 0}, "m 0 c"},
      {{0, "m", std::nan(""), 'g', 0, 0}, "m NaN g"},
      {{0, "m", inf, 'g', 0, 0}, "m +Inf g"},
      {{0, "m", -inf, 'g', 0, 0}, "m -Inf g"},
      {{18446744073709551615ull, "m", 1, 'c', 0, 0}, "18446744073709551615 m 1 c"},
  };
  for (const auto& c : cases) {
    // The text already present shows that the encoder appends and does not clear the string.
    std::string out = "prefix|";
    ASSERT_TRUE(encodeObservation(c.o, out).ok());
    EXPECT_EQ(out, "prefix|" + c.want);
  }
}

TEST(Line, ShortestRoundTrip) {
  // Includes the smallest and the largest finite double, where plain digits run to hundreds of
  // characters and must still parse back to the same value.
  for (double v : {0.1 + 0.2, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308}) {
    std::string out;
    AppendValueText(v, out);
    EXPECT_EQ(out.find('e'), std::string::npos) << out;
    EXPECT_EQ(std::strtod(out.c_str(), nullptr), v) << out;
  }
  std::string out;
  AppendValueText(0.30000000000000004, out);
  EXPECT_EQ(out, "0.30000000000000004");
}

TEST(Line, UnknownTypeIsRejected) {
  std::string out = "keep";
  auto s = encodeObservation({1, "a", 1, 'x', 0, 0}, out);
  EXPECT_FALSE(s.ok());
  // The type character follows the message text directly, without a blank.
  EXPECT_EQ(s.message(), "unimplemented typex");
  EXPECT_EQ(out, "keep");
}

std::vector<std::string> groupLines(const std::vector<Observation>& obs) {
  std::vector<std::string> datagrams;
  std::string buf;
  buf.reserve(kLineBufferCapacity);
  // Each datagram is copied into a string of its own because the view is only relied on during the
  // callback.
  EXPECT_TRUE(encodeObservationLines(obs, buf, [&](std::string_view d) {
                datagrams.emplace_back(d);
              }).ok());
  return datagrams;
}

// An observation whose line ("<name> 1 c", host 0) is exactly len bytes.
Observation lineOfLength(std::size_t len, char fill) {
  // The " 1 c" after the name takes 4 bytes. The subtraction is unsigned, so len must be at least
  // 4.
  return {0, std::string(len - 4, fill), 1, 'c', 0, 0};
}

TEST(LineDatagrams, TenFiftyByteLinesMakeOne509ByteDatagram) {
  std::vector<Observation> obs;
  for (int i = 0; i < 10; ++i) obs.push_back(lineOfLength(50, 'a' + static_cast<char>(i)));
  auto d = groupLines(obs);
  ASSERT_EQ(d.size(), 1u);
  // Ten lines of 50 bytes and nine line feeds between them make 509. The tenth line takes the
  // buffer past the threshold of 508, so it is sent without a final line feed.
  EXPECT_EQ(d[0].size(), 509u);
  EXPECT_EQ(std::count(d[0].begin(), d[0].end(), '\n'), 9);
  EXPECT_NE(d[0].back(), '\n');
}

TEST(LineDatagrams, GroupingTable) {
  struct Case {
    const char* what;
    std::vector<std::size_t> lines;
    std::vector<std::size_t> want_sizes;
  };
  // After each line, a buffer of 508 bytes or more is sent as it is; otherwise a line feed is
  // added and the buffer waits. So {507, 5} grows to 508 with the line feed, stays, and goes out
  // at 513, while {250, 256} reaches 507 and ends as 508. Whatever remains at the end is sent with
  // its line feed.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one short line ends in a line feed", {10}, {11}},
      {"eleven lines: ten fill one, the last goes alone",
       {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 30},
       {509, 31}},
      {"a line reaching exactly 508 is sent without a line feed", {508, 5}, {508, 6}},
      {"507 and a line feed stay; the next line pushes it over", {507, 5}, {513}},
      {"a line that alone exceeds 508 is not split", {600, 20}, {600, 21}},
      {"507 bytes stay and get a line feed", {250, 256}, {508}},
  };
  for (const auto& c : cases) {
    std::vector<Observation> obs;
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      obs.push_back(lineOfLength(c.lines[i], 'a' + static_cast<char>(i)));
    auto d = groupLines(obs);
    std::vector<std::size_t> sizes;
    for (auto& x : d) sizes.push_back(x.size());
    EXPECT_EQ(sizes, c.want_sizes) << c.what;
    // Every line arrives whole, in order.
    std::string joined;
    // Puts back the line feed that a full datagram lacks, so that the joined text can be compared
    // with the lines encoded one by one.
    for (auto& x : d) joined += x + (x.back() == '\n' ? "" : "\n");
    std::string want;
    for (auto& o : obs) {
      std::string line;
      ASSERT_TRUE(encodeObservation(o, line).ok());
      want += line + "\n";
    }
    EXPECT_EQ(joined, want) << c.what;
  }
}

}  // namespace
}  // namespace qv::aggregator

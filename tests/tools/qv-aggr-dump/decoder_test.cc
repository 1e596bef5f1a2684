/*
 * Feeds the decoder real encoder output, damaged frames, text lines and noise, and compares the
 * result, rendered by FormatEntry(), with expected strings. frame() encodes observations into one
 * wire frame, which the tests pass whole to DecodeDatagram(), in pieces to a StreamDecoder, or
 * patch at fixed offsets first. A Decoded carries entries and errors side by side, and both are
 * checked, because entries found before the damage are kept. A StreamDecoder holds state between
 * Feed() calls; Finish() follows the last one and reports a frame left incomplete.
 */
#include "decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "core/aggregator/encoding.h"

namespace qv::aggrdump {
namespace {

using telemetry::Observation;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Encodes the batch into a single frame. The count check catches a batch that did not fit, and the
// bytes are copied out because the buffer ends with this call.
std::vector<std::uint8_t> frame(const std::vector<Observation>& obs) {
  aggregator::FrameBuffer buf(aggregator::kStreamFrameLimit);
  EXPECT_EQ(aggregator::encodeObservationsBinbuf(obs, buf), obs.size());
  return {buf.bytes().begin(), buf.bytes().end()};
}

std::vector<std::string> lines(const Decoded& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries) out.push_back(FormatEntry(e));
  return out;
}

// Encoded, the pair takes 40 bytes, with the length in bytes 0 and 1, high byte first, and the
// record count in byte 3; the damage tests rely on these positions.
const std::vector<Observation> kTwo = {{1, "a.b", 2, 'c', 1000, 0}, {1, "x", 0.5, 'g', 1000, 0}};

TEST(DecodeDatagram, BinaryFrameRoundTrip) {
  auto d = DecodeDatagram(frame(kTwo));
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(lines(d), (std::vector<std::string>{"1 1000 a.b 2 c", "1 1000 x 0.5 g"}));
}

// A line without a host gets host 0, and text carries no time, so a dash stands in its place. The
// timing 1.5us becomes 1500, in nanoseconds.
TEST(DecodeDatagram, TextLines) {
  auto d = DecodeDatagram(bytesOf("1 a.b 2 c\na.b 1.5us t\n7 m NaN g\nm -Inf d"));
  EXPECT_TRUE(d.errors.empty());
  EXPECT_EQ(lines(d), (std::vector<std::string>{"1 - a.b 2 c", "0 - a.b 1500 t", "7 - m NaN g",
                                                "0 - m -Inf d"}));
}

TEST(DecodeDatagram, EmptyProbeDecodesToNothing) {
  auto d = DecodeDatagram({});
  EXPECT_TRUE(d.entries.empty());
  EXPECT_TRUE(d.errors.empty());
}

TEST(DecodeDatagram, MalformedInputIsReportedNotTrusted) {
  auto good = frame(kTwo);
  // This copy and the one with a byte added still declare a length of 40 while holding 37 and 41
  // bytes. A datagram has to match its length exactly to count as a frame.
  auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 3);
  auto longer = good;
  longer.push_back(0);
  auto zero = frame({{1, "a", 1, 'c', 1, 0}});
  zero.resize(16);
  zero[1] = 16;
  zero[3] = 0;  // count 0
  auto overcount = good;
  overcount[3] = 9;  // says 9 records, holds 2
  auto namelen = good;
  namelen[25] = 200;  // first name runs past the end
  auto extra = frame({{1, "a", 1, 'c', 1, 0}});
  extra[3] = 0;  // length covers a record that the count omits

  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::size_t entries;
    std::string error;  // a piece of the expected error text
  };
  const Case cases[] = {
      {"truncated frame", truncated, 0, "neither a frame nor text"},
      {"frame with a byte too many", longer, 0, "neither a frame nor text"},
      {"zero records", zero, 0, "no records"},
      {"count larger than the records", overcount, 2, "overruns the frame"},
      {"name length past the end", namelen, 0, "overruns the frame"},
      {"bytes after the last record", extra, 0, "after the last record"},
      {"garbage", {0xff, 0x00, 0x13, 0x37}, 0, "neither a frame nor text"},
      {"one byte", {0x01}, 0, "neither a frame nor text"},
      {"too few fields", bytesOf("a.b 2\n"), 0, "want 3 or 4 fields"},
      {"too many fields", bytesOf("1 2 a.b 2 c\n"), 0, "want 3 or 4 fields"},
      {"bad value", bytesOf("a.b two c"), 0, "bad value"},
      {"exponent value", bytesOf("a.b 1e5 c"), 0, "bad value"},
      {"bad host", bytesOf("x1 a.b 2 c"), 0, "bad host"},
      {"long type", bytesOf("a.b 2 cc"), 0, "bad type"},
      {"timing without unit", bytesOf("a.b 2 t"), 0, "without \"us\""},
      {"double space", bytesOf("a.b  2 c"), 0, "malformed line"},
  };
  for (const auto& c : cases) {
    auto d = DecodeDatagram(c.data);
    EXPECT_EQ(d.entries.size(), c.entries) << c.what;
    std::string all;
    for (const auto& e : d.errors) all += e + "; ";
    EXPECT_NE(all.find(c.error), std::string::npos) << c.what << ": " << all;
  }
}

TEST(DecodeDatagram, GoodLinesSurviveABadNeighbour) {
  auto d = DecodeDatagram(bytesOf("a 1 c\nbroken\nb 2 c\n"));
  EXPECT_EQ(lines(d), (std::vector<std::string>{"0 - a 1 c", "0 - b 2 c"}));
  EXPECT_EQ(d.errors.size(), 1u);
}

TEST(FormatEntry, EscapesUnprintableNameBytes) {
  // A space in a name becomes \x20 so that the output still splits into five fields at its spaces,
  // and a backslash becomes \x5c so that name bytes cannot look like an escape.
  Entry e{{3, std::string("a b\x01\xff\\", 6), 1, 'c', 9, 0}, true};
  EXPECT_EQ(FormatEntry(e), "3 9 a\\x20b\\x01\\xff\\x5c 1 c");
}

TEST(StreamDecoder, FramesInAnyPieces) {
  auto a = frame(kTwo);
  auto b = frame({{2, "z", 3, 'd', 5, 0}});
  std::vector<std::uint8_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  // With pieces of 7, the sixth covers bytes 35 to 41: it completes the 40-byte first frame and
  // brings two bytes of the next, which must be kept. Pieces of 1 split even the length field.
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, all.size()}) {
    StreamDecoder s;
    std::vector<std::string> got;
    for (std::size_t i = 0; i < all.size(); i += piece) {
      auto d = s.Feed(std::span(all).subspan(i, std::min(piece, all.size() - i)));
      EXPECT_TRUE(d.errors.empty());
      for (auto& l : lines(d)) got.push_back(l);
    }
    EXPECT_TRUE(s.Finish().errors.empty());
    EXPECT_EQ(got, (std::vector<std::string>{"1 1000 a.b 2 c", "1 1000 x 0.5 g", "2 5 z 3 d"}))
        << "piece " << piece;
  }
}

TEST(StreamDecoder, TruncatedAndImpossibleLengths) {
  auto a = frame(kTwo);
  StreamDecoder cut;
  (void)cut.Feed(std::span(a).first(a.size() - 1));
  auto end = cut.Finish();
  ASSERT_EQ(end.errors.size(), 1u);
  EXPECT_NE(end.errors[0].find("stream ended inside a frame (39 bytes of 40)"), std::string::npos);

  // The length reads as 3, too short for a header. Without a usable length the next frame cannot
  // be found, so the decoder stays broken and ignores even a good frame.
  StreamDecoder bad;
  std::vector<std::uint8_t> junk = {0x00, 0x03, 0xde, 0xad};
  auto d = bad.Feed(junk);
  EXPECT_TRUE(bad.broken());
  ASSERT_EQ(d.errors.size(), 1u);
  EXPECT_TRUE(bad.Feed(a).entries.empty()) << "nothing after an unreadable length";
}

// What the tool prints for any input: every byte it was given is accounted
// for (an observation or an error, never silence) and every printed line is
// one line of printable text. Run under the sanitizers, this also shows that
// the decoder never reads outside its input.
void expectAccounted(std::span<const std::uint8_t> input, const Decoded& d) {
  // Line feeds alone are blank text lines and may yield nothing. all_of is also true for an empty
  // span, which exempts the empty probe.
  bool only_line_feeds = std::all_of(input.begin(), input.end(), [](auto b) { return b == '\n'; });
  if (!only_line_feeds) {
    EXPECT_FALSE(d.entries.empty() && d.errors.empty());
  }
  for (const auto& e : d.entries) {
    for (char c : FormatEntry(e)) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << FormatEntry(e);
  }
}

void expectSurvives(const std::vector<std::uint8_t>& input) {
  SCOPED_TRACE(::testing::PrintToString(input));
  expectAccounted(input, DecodeDatagram(input));
  StreamDecoder s;
  Decoded all = s.Feed(input);
  Decoded end = s.Finish();
  all.entries.insert(all.entries.end(), end.entries.begin(), end.entries.end());
  all.errors.insert(all.errors.end(), end.errors.begin(), end.errors.end());
  if (!input.empty()) {
    EXPECT_FALSE(all.entries.empty() && all.errors.empty());
  }
  // The empty span turns the silence check off and leaves the one for printable output. Silence
  // was tested just above, without an exemption for line feeds, which form no valid frame in a
  // stream.
  expectAccounted({}, all);
}

TEST(Decoder, SurvivesDamagedFramesAndNoise) {
  // Every single-byte change of a good frame, and seeded random noise.
  const auto good = frame(kTwo);
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (std::uint8_t v : {0x00, 0x01, 0x7f, 0xff}) {
      auto bad = good;
      bad[i] = v;
      expectSurvives(bad);
    }
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::uint8_t> noise(rng() % 80);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    // Sizes stay below 80, so the high byte is 0 and the low byte is the true size. This gives
    // even rounds a chance to get past the length check to the records.
    if (noise.size() >= 2 && round % 2 == 0) {  // a plausible length field
      noise[0] = static_cast<std::uint8_t>(noise.size() >> 8);
      noise[1] = static_cast<std::uint8_t>(noise.size());
    }
    expectSurvives(noise);
  }
}

}  // namespace
}  // namespace qv::aggrdump

/*
 * Turns binary frames and text lines into entries plus error texts, and formats an entry as one
 * output line. DecodeDatagram looks at a whole datagram and hands it to DecodeFrame or
 * DecodeLines; entries read before a problem are returned along with its error. StreamDecoder cuts
 * a byte stream into frames by their length fields and passes each to DecodeFrame. It alone keeps
 * state between calls, so each stream needs its own instance, with Finish called after the last
 * Feed.
 */
#include "decoder.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/aggregator/encoding.h"

namespace qv::aggrdump {
namespace {

using aggregator::kFrameHeaderSize;
using aggregator::kRecordHeaderSize;

// Reads width bytes, most significant first: 0x01 0x2c gives 300. The caller must have checked
// that the bytes exist, and width must not exceed 8 or the top bytes are shifted out.
std::uint64_t getBE(const std::uint8_t* p, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// Space and backslash are escaped too, so a name containing a space still prints as one field ("a
// b" becomes a\x20b) and a literal backslash can't be mistaken for an escape. The unsigned loop
// variable keeps both table indexes within 0 to 15 for bytes above 0x7f.
std::string printableBytes(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string clip(std::string_view s) {
  constexpr std::size_t kMax = 60;
  if (s.size() <= kMax) return printableBytes(s);
  // Cutting before escaping means an escape is never split; the result can still reach 240
  // characters plus the dots.
  return printableBytes(s.substr(0, kMax)) + "...";
}

bool parseValue(std::string_view text, double& v) {
  if (text == "NaN") {
    v = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // from_chars rejects a leading plus sign, so "+Inf" has to be matched by hand.
  if (text == "+Inf" || text == "-Inf") {
    v = text[0] == '+' ? std::numeric_limits<double>::infinity()
                       : -std::numeric_limits<double>::infinity();
    return true;
  }
  if (text.empty()) return false;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed);
  // The end pointer check rejects trailing characters: "12x" would otherwise pass as 12.
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

bool parseLine(std::string_view line, Entry& e, std::string& why) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  while (true) {
    auto sp = line.find(' ', start);
    // Each single space separates, so two in a row produce an empty field that counts towards the
    // total.
    f.push_back(line.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  if (f.size() != 3 && f.size() != 4) {
    why = "want 3 or 4 fields, got " + std::to_string(f.size());
    return false;
  }
  std::size_t i = 0;
  e = Entry{};
  if (f.size() == 4) {
    auto r = std::from_chars(f[0].data(), f[0].data() + f[0].size(), e.obs.Host);
    if (r.ec != std::errc() || r.ptr != f[0].data() + f[0].size() || f[0].empty()) {
      why = "bad host";
      return false;
    }
    // With a leading host the other fields shift by one: name, value and type sit at 0, 1, 2
    // without it and at 1, 2, 3 with it.
    i = 1;
  }
  if (f[i].empty()) {
    why = "empty name";
    return false;
  }
  e.obs.Name = std::string(f[i]);
  std::string_view type = f[i + 2];
  if (type.size() != 1) {
    why = "bad type";
    return false;
  }
  e.obs.Type = static_cast<std::uint8_t>(type[0]);
  std::string_view value = f[i + 1];
  const bool timing = e.obs.Type == telemetry::kTypeTiming;
  if (timing) {
    if (value.size() < 2 || value.substr(value.size() - 2) != "us") {
      why = "timing value without \"us\"";
      return false;
    }
    value.remove_suffix(2);
  }
  if (!parseValue(value, e.obs.Value)) {
    why = "bad value";
    return false;
  }
  // Scales microseconds to nanoseconds: "1.5us" is stored as 1500.
  if (timing) e.obs.Value *= 1000;
  return true;
}

}  // namespace

std::string FormatEntry(const Entry& e) {
  std::string out = std::to_string(e.obs.Host);
  out.push_back(' ');
  out += e.has_time ? std::to_string(e.obs.Timestamp) : "-";
  out.push_back(' ');
  out += printableBytes(e.obs.Name);
  out.push_back(' ');
  aggregator::AppendValueText(e.obs.Value, out);
  out.push_back(' ');
  out += printableBytes(std::string_view(reinterpret_cast<const char*>(&e.obs.Type), 1));
  return out;
}

Decoded DecodeFrame(std::span<const std::uint8_t> data) {
  Decoded d;
  if (data.size() < kFrameHeaderSize) {
    d.errors.push_back("truncated frame header (" + std::to_string(data.size()) + " bytes)");
    return d;
  }
  const std::size_t length = getBE(data.data(), 2);
  const std::size_t count = getBE(data.data() + 2, 2);
  // The length field counts the header as well as the records, so it must equal the whole size.
  // Later bounds checks can then use length alone.
  if (length != data.size()) {
    d.errors.push_back("frame length field " + std::to_string(length) + " but frame has " +
                       std::to_string(data.size()) + " bytes");
    return d;
  }
  const std::uint64_t host = getBE(data.data() + 4, 8);
  const auto ts = static_cast<telemetry::Ts>(getBE(data.data() + 12, 4));
  if (count == 0) {
    d.errors.push_back("frame holds no records");
  }
  std::size_t pos = kFrameHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    // The fixed part must fit before the name length is read from it; a second check then covers
    // the name itself.
    if (pos + kRecordHeaderSize > length) {
      d.errors.push_back("record " + std::to_string(i + 1) + " of " + std::to_string(count) +
                         " overruns the frame");
      return d;
    }
    const std::uint8_t* r = data.data() + pos;
    const std::size_t n = r[9];
    if (pos + kRecordHeaderSize + n > length) {
      d.errors.push_back("record " + std::to_string(i + 1) + " of " + std::to_string(count) +
                         " overruns the frame");
      return d;
    }
    Entry e;
    e.has_time = true;
    e.obs.Host = host;
    e.obs.Timestamp = ts;
    // The eight bytes are the bit pattern of a double, not an integer: 0x3ff0000000000000 becomes
    // 1.0.
    e.obs.Value = std::bit_cast<double>(getBE(r, 8));
    e.obs.Type = r[8];
    e.obs.Name.assign(reinterpret_cast<const char*>(r + kRecordHeaderSize), n);
    d.entries.push_back(std::move(e));
    pos += kRecordHeaderSize + n;
  }
  if (pos != length) {
    d.errors.push_back(std::to_string(length - pos) + " bytes after the last record");
  }
  return d;
}

Decoded DecodeLines(std::string_view text) {
  Decoded d;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Advancing before the empty-line test lets the continue below move on instead of looping on
    // the same line.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty()) continue;
    Entry e;
    std::string why;
    if (parseLine(line, e, why)) {
      d.entries.push_back(std::move(e));
    } else {
      d.errors.push_back("malformed line \"" + clip(line) + "\": " + why);
    }
  }
  return d;
}

Decoded DecodeDatagram(std::span<const std::uint8_t> data) {
  if (data.empty()) return {};
  // Short text is not mistaken for a frame: one starting with "ab" reads as length 0x6162, so it
  // would have to be exactly 24930 bytes long.
  if (data.size() >= kFrameHeaderSize && getBE(data.data(), 2) == data.size()) {
    return DecodeFrame(data);
  }
  // Text lines are printable ASCII; anything else is a damaged frame or garbage.
  for (std::uint8_t c : data) {
    if (c != '\n' && (c < 0x20 || c > 0x7e)) {
      Decoded d;
      std::string what = "neither a frame nor text (" + std::to_string(data.size()) + " bytes";
      if (data.size() >= 2) what += ", length field " + std::to_string(getBE(data.data(), 2));
      d.errors.push_back(what + ")");
      return d;
    }
  }
  return DecodeLines(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Decoded StreamDecoder::Feed(std::span<const std::uint8_t> bytes) {
  Decoded out;
  if (broken_) return out;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t pos = 0;
  while (pending_.size() - pos >= 2) {
    const std::size_t length = getBE(pending_.data() + pos, 2);
    // Besides being unreadable, a length of 0 would leave pos where it is and the loop would never
    // end.
    if (length < kFrameHeaderSize) {
      out.errors.push_back("frame length field " + std::to_string(length) +
                           " is below the header size; discarding the rest of the stream");
      broken_ = true;
      pending_.clear();
      return out;
    }
    if (pending_.size() - pos < length) break;
    // The span points into pending_, which stays unchanged until the loop is done. A frame with
    // bad records only adds errors, since its length still tells where the next one starts.
    Decoded d = DecodeFrame(std::span(pending_.data() + pos, length));
    for (auto& e : d.entries) out.entries.push_back(std::move(e));
    for (auto& e : d.errors) out.errors.push_back(std::move(e));
    pos += length;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

Decoded StreamDecoder::Finish() {
  Decoded out;
  if (!pending_.empty()) {
    std::string what = "stream ended inside a frame (" + std::to_string(pending_.size()) + " bytes";
    // The expected size is known only once both length bytes have arrived.
    if (pending_.size() >= 2) what += " of " + std::to_string(getBE(pending_.data(), 2));
    out.errors.push_back(what + ")");
    pending_.clear();
  }
  return out;
}

}  // namespace qv::aggrdump

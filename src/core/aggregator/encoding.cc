#include "core/aggregator/encoding.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qv::aggregator {
namespace {

// Offsets inside the frame header.
constexpr std::size_t kOffLength = 0;
constexpr std::size_t kOffCount = 2;
constexpr std::size_t kOffHost = 4;
constexpr std::size_t kOffTimestamp = 12;

// Big-endian stores, byte by byte (the compiler turns each into one
// byte-swapped store).
inline void putBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

inline void putBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline void putBE64(std::uint8_t* p, std::uint64_t v) {
  putBE32(p, static_cast<std::uint32_t>(v >> 32));
  putBE32(p + 4, static_cast<std::uint32_t>(v));
}

// Copies a metric name. Names are short (tens of bytes): word-sized moves,
// the last one overlapping, beat a call into the general memcpy here.
inline void copyName(std::uint8_t* dst, const char* src, std::size_t n) {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(dst + i, src + i, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i]);
  }
}

}  // namespace

FrameBuffer::FrameBuffer(std::size_t limit)
    : limit_(std::min(limit, kMaxFrameSize)),
      data_(std::make_unique<std::uint8_t[]>(std::max(limit_, kFrameHeaderSize))) {}

std::size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                     FrameBuffer& buf) {
  // One pass: records are written behind the header's place as long as they
  // fit; the header follows once the count and length are known. Nothing is
  // visible to the caller unless at least one record fits.
  std::uint8_t* const start = buf.data_.get();
  std::uint8_t* p = start + kFrameHeaderSize;
  // A limit below the header size leaves no room for any record.
  const std::uint8_t* const end = start + std::max(buf.limit_, kFrameHeaderSize);
  std::size_t count = 0;
  for (const auto& o : obs) {
    const std::size_t n = o.Name.size();
    if (n > kMaxNameSize || static_cast<std::size_t>(end - p) < kRecordHeaderSize + n) break;
    putBE64(p, std::bit_cast<std::uint64_t>(o.Value));
    p[8] = o.Type;
    p[9] = static_cast<std::uint8_t>(n);
    copyName(p + kRecordHeaderSize, o.Name.data(), n);
    p += kRecordHeaderSize + n;
    ++count;
  }
  if (count == 0) return 0;

  const auto length = static_cast<std::size_t>(p - start);
  putBE16(start + kOffLength, static_cast<std::uint16_t>(length));
  putBE16(start + kOffCount, static_cast<std::uint16_t>(count));
  putBE64(start + kOffHost, obs[0].Host);
  putBE32(start + kOffTimestamp, obs[0].Timestamp);
  buf.size_ = length;
  return count;
}

void AppendValueText(double v, std::string& out) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation without a precision is the shortest text that reads back
  // as the same value; the longest (a subnormal) needs about 330 bytes.
  char tmp[400];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  out.append(tmp, r.ptr);
}

Status encodeObservation(const telemetry::Observation& o, std::string& out) {
  double v = o.Value;
  const char* suffix = "";
  switch (o.Type) {
    case telemetry::kTypeCounter:
    case telemetry::kTypeDistribution:
    case telemetry::kTypeGauge:
      break;
    case telemetry::kTypeTiming:
      v = v / 1000;
      suffix = "us";
      break;
    default:
      return kit::Error(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  if (o.Host != 0) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    out.append(tmp, r.ptr);
    out.push_back(' ');
  }
  out += o.Name;
  out.push_back(' ');
  AppendValueText(v, out);
  out += suffix;
  out.push_back(' ');
  out.push_back(static_cast<char>(o.Type));
  return Status::Ok();
}

Status encodeObservationLines(std::span<const telemetry::Observation> obs, std::string& buf,
                              const std::function<void(std::string_view)>& send) {
  buf.clear();
  for (const auto& o : obs) {
    if (auto s = encodeObservation(o, buf); !s.ok()) return s;
    if (buf.size() >= kLineDatagramSize) {
      send(buf);
      buf.clear();
    } else {
      buf.push_back('\n');
    }
  }
  if (!buf.empty()) send(buf);
  buf.clear();
  return Status::Ok();
}

}  // namespace qv::aggregator

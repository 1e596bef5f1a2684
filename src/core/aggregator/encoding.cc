#include "core/aggregator/encoding.h"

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

void putBE(std::uint8_t* p, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

std::size_t recordSize(const telemetry::Observation& o) {
  return kRecordHeaderSize + o.Name.size();
}

}  // namespace

FrameBuffer::FrameBuffer(std::size_t limit)
    : limit_(limit < kMaxFrameSize ? limit : kMaxFrameSize) {
  bytes_.reserve(limit_);
}

std::size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs,
                                     FrameBuffer& buf) {
  std::size_t length = kFrameHeaderSize;
  std::size_t count = 0;
  for (const auto& o : obs) {
    if (!BinaryNameFits(o.Name)) break;
    if (length + recordSize(o) > buf.limit_) break;
    length += recordSize(o);
    ++count;
  }
  if (count == 0) return 0;

  auto& b = buf.bytes_;
  b.resize(length);  // within the reserved limit: no reallocation
  std::uint8_t* p = b.data();
  putBE(p + kOffLength, length, 2);
  putBE(p + kOffCount, count, 2);
  putBE(p + kOffHost, obs[0].Host, 8);
  putBE(p + kOffTimestamp, obs[0].Timestamp, 4);
  p += kFrameHeaderSize;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& o = obs[i];
    putBE(p, std::bit_cast<std::uint64_t>(o.Value), 8);
    p[8] = o.Type;
    p[9] = static_cast<std::uint8_t>(o.Name.size());
    std::memcpy(p + kRecordHeaderSize, o.Name.data(), o.Name.size());
    p += recordSize(o);
  }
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

// The two wire forms of observations sent to the aggregator peer.
//
// Binary frame (all integers big-endian):
//   u16 frame length (header included) | u16 record count | u64 host | u32 ts
//   then per record: f64 value bits | u8 type code | u8 name length | name
// All records of a frame share the header's host and time stamp.
//
// Line: ["<host> "]<name> <value> <type>, where a host of 0 is left out and
// the value is the shortest decimal that reads back exactly, never in
// exponent form ("NaN", "+Inf", "-Inf" for the special values). Type 't' is
// written in microseconds: value/1000 followed by "us".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/status.h"
#include "core/telemetry/telemetry.h"

namespace qv::aggregator {

inline constexpr std::size_t kFrameHeaderSize = 16;
inline constexpr std::size_t kRecordHeaderSize = 10;
inline constexpr std::size_t kMaxFrameSize = 65535;  // the u16 length field
inline constexpr std::size_t kMaxNameSize = 255;     // the u8 name length field

// Frame limits chosen by the senders.
inline constexpr std::size_t kPacketFrameLimit = 508;   // one frame per datagram
inline constexpr std::size_t kStreamFrameLimit = 7735;  // frames back to back on a stream

// Line datagrams are sent once they hold this many bytes.
inline constexpr std::size_t kLineDatagramSize = 508;
inline constexpr std::size_t kLineBufferCapacity = 1016;

// A reusable frame buffer with a fixed capacity limit; it never grows
// beyond the limit (capped at kMaxFrameSize).
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t limit);
  std::size_t limit() const { return limit_; }
  // The last frame written (empty before the first).
  std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  friend std::size_t encodeObservationsBinbuf(std::span<const telemetry::Observation>,
                                              FrameBuffer&);
  std::size_t limit_;
  std::unique_ptr<std::uint8_t[]> data_;  // limit_ bytes, allocated once
  std::size_t size_ = 0;
};

// Encodes the longest prefix of obs that fits into one frame within the
// buffer's limit, writing from the buffer's start, and returns its length
// in observations. Returns 0 and leaves the buffer untouched when the first
// observation does not fit, including when its name is longer than
// kMaxNameSize (the length byte cannot express it); the frame is then never
// corrupted, and the caller decides what to do with that observation.
std::size_t encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, FrameBuffer& buf);

// Whether a name can be carried by the binary encoding at all.
inline bool BinaryNameFits(std::string_view name) { return name.size() <= kMaxNameSize; }

// Appends one line for o to out. A type code other than c, d, g and t is a
// programming error and fails with "unimplemented type" followed directly by
// the code; out is then unchanged.
Status encodeObservation(const telemetry::Observation& o, std::string& out);

// Appends the value text of the line form (shortest round-trip decimal,
// no exponent; "NaN", "+Inf", "-Inf").
void AppendValueText(double v, std::string& out);

// Groups the lines of one sample's observations into datagrams: a datagram
// is handed to send as soon as it holds kLineDatagramSize bytes or more
// (its last line carries no line feed); lines are separated by line feeds;
// the rest goes out after the last observation, ending in a line feed. A
// line is never split. Stops at the first observation that cannot be
// encoded and returns that error (datagrams already handed over stay sent).
Status encodeObservationLines(std::span<const telemetry::Observation> obs, std::string& buf,
                              const std::function<void(std::string_view)>& send);

}  // namespace qv::aggregator

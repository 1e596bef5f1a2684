// Decoding of what the agent sends to its aggregator peer, for the
// qv-aggr-dump tool: binary frames (one per datagram, or back to back on a
// stream) and text lines (grouped into datagrams). Decoding never trusts the
// input: lengths, counts and fields are checked, and every problem becomes
// an error text instead of a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace qv::aggrdump {

struct Entry {
  telemetry::Observation obs;
  bool has_time = false;  // text lines carry no time stamp
};

struct Decoded {
  std::vector<Entry> entries;
  std::vector<std::string> errors;
};

// One observation as the tool prints it: host, time ("-" when the input
// had none), name (bytes outside printable ASCII as \xNN), value, type.
std::string FormatEntry(const Entry& e);

// A datagram holds one binary frame when it is at least a frame header long
// and starts with its own length; anything else is read as text lines.
// An empty datagram decodes to nothing (the sender's probe).
Decoded DecodeDatagram(std::span<const std::uint8_t> data);

// Decodes one complete binary frame (data is exactly the frame).
Decoded DecodeFrame(std::span<const std::uint8_t> data);

// Decodes text lines separated by line feeds.
Decoded DecodeLines(std::string_view text);

// Binary frames arriving back to back on a byte stream, in pieces of any size.
class StreamDecoder {
 public:
  Decoded Feed(std::span<const std::uint8_t> bytes);
  // At the end of the stream: reports a partial frame left over.
  Decoded Finish();
  // A frame length below the header size cannot be skipped over: the rest
  // of the stream is unreadable and is discarded.
  bool broken() const { return broken_; }

 private:
  std::vector<std::uint8_t> pending_;
  bool broken_ = false;
};

}  // namespace qv::aggrdump

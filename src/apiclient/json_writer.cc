/*
 * Builds JSON text front to back in one buffer. Every value and key first passes through
 * separate(), which decides on the comma from a stack holding one flag per open container. A
 * failed float is remembered while writing goes on, and surfaces in Finish().
 */
#include "apiclient/json_writer.h"

#include <charconv>
#include <cmath>

#include "core/codec/bytes.h"
#include "core/fmt/json_string.h"

namespace qv::apiclient {

Status AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) return kit::Error("json: unsupported value: NaN");
  if (std::isinf(v))
    return kit::Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const double a = std::fabs(v);
  // Zero stays in fixed form; without the a != 0 test it would count as below 1e-6.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  // Exponents are written with as few digits as possible: e-07 -> e-7.
  const size_t n = text.size();
  // For 1e-7 to_chars gives "1e-07": the first three characters are kept, then the 7. Positive
  // exponents start at 21, so they have no leading zero to drop.
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
  } else {
    out.append(text);
  }
  return Status();
}

void JsonWriter::separate() {
  // The value right after a key takes no comma; Key() already placed the one before the pair.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    // In [1,2] the flag is false at 1 and true at 2, so only 2 gets a comma.
    if (open_.back()) out_.push_back(',');
    open_.back() = true;
  }
}

void JsonWriter::open(char bracket) {
  separate();
  out_.push_back(bracket);
  // Pushed after separate(), so the comma lands in the parent's list.
  open_.push_back(false);
}

void JsonWriter::close(char bracket) {
  // Needs a matching open call before it; the stack must not be empty.
  open_.pop_back();
  out_.push_back(bracket);
}

void JsonWriter::BeginObject() { open('{'); }
void JsonWriter::EndObject() { close('}'); }
void JsonWriter::BeginArray() { open('['); }
void JsonWriter::EndArray() { close(']'); }

JsonWriter& JsonWriter::Key(std::string_view name) {
  separate();
  fmt::AppendJsonString(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

void JsonWriter::String(std::string_view s) {
  separate();
  fmt::AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  separate();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  separate();
  out_ += std::to_string(v);
}

void JsonWriter::Float(double v) {
  separate();
  Status s = AppendJsonFloat(out_, v);
  // Keeps the first failure only.
  if (!s.ok() && failure_.ok()) failure_ = std::move(s);
}

void JsonWriter::Bool(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  separate();
  out_ += "null";
}

void JsonWriter::Bytes(std::string_view data) {
  separate();
  out_.push_back('"');
  out_ += codec::Base64(data);
  out_.push_back('"');
}

void JsonWriter::QuotedUint(uint64_t v) {
  separate();
  out_.push_back('"');
  out_ += std::to_string(v);
  out_.push_back('"');
}

Result<std::string> JsonWriter::Finish() {
  // After a failure the partial text is never handed out.
  if (!failure_.ok()) return failure_;
  // Moves the buffer out, so call this once, last.
  return std::move(out_);
}

}  // namespace qv::apiclient

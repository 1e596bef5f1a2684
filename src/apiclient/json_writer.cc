#include "apiclient/json_writer.h"

#include <charconv>
#include <cmath>

namespace qv::api {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (stray continuation, overlong form, surrogate, beyond
// U+10FFFF or cut short).
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some script engines.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

Status AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v)) return kit::Error("json: unsupported value: NaN");
  if (std::isinf(v))
    return kit::Error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  // Exponents are written with as few digits as possible: e-07 -> e-7.
  const size_t n = text.size();
  if (exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out.push_back(text[n - 1]);
  } else {
    out.append(text);
  }
  return Status();
}

std::string Base64(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    const uint32_t v = b(i) << 16;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

void JsonWriter::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!open_.empty()) {
    if (open_.back()) out_.push_back(',');
    open_.back() = true;
  }
}

void JsonWriter::BeginObject() {
  separate();
  out_.push_back('{');
  open_.push_back(false);
}

void JsonWriter::EndObject() {
  open_.pop_back();
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  separate();
  out_.push_back('[');
  open_.push_back(false);
}

void JsonWriter::EndArray() {
  open_.pop_back();
  out_.push_back(']');
}

void JsonWriter::Key(std::string_view name) {
  separate();
  AppendJsonString(out_, name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  separate();
  AppendJsonString(out_, s);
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
  out_ += Base64(data);
  out_.push_back('"');
}

void JsonWriter::QuotedUint(uint64_t v) {
  separate();
  out_.push_back('"');
  out_ += std::to_string(v);
  out_.push_back('"');
}

Result<std::string> JsonWriter::Finish() {
  if (!failure_.ok()) return failure_;
  return std::move(out_);
}

}  // namespace qv::api

/*
 * Turns option text into typed values and back. The free parsers return a value or an error, and
 * the Set methods that use them write through p_ only after success. Signed and unsigned integers
 * share one magnitude reader, so bases and error texts agree between them. A bundle stores just
 * the chosen name, and its option assignments are worked out when get() is called.
 */
#include "config/value.h"

#include <limits>

namespace qv::config {
namespace {

constexpr char kParseError[] = "parse error";
constexpr char kRangeError[] = "value out of range";

// 99 lies above every base in use, so the caller's single test d >= base rejects foreign
// characters as well as digits too large for the base, such as 8 in octal.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Reads an unsigned magnitude: "0x"/"0X" hexadecimal, a leading "0" octal,
// decimal otherwise. At least one digit is required after the base prefix.
Result<uint64_t> parseMagnitude(std::string_view s) {
  if (s.empty()) return kit::Error(kParseError);
  uint64_t base = 10;
  // A lone "0" is too short for either prefix test and stays decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return kit::Error(kParseError);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  // Overflow is only noted here, so that a bad digit further on still yields a parse error rather
  // than a range error.
  bool overflow = false;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(digitValue(c));
    if (d >= base) return kit::Error(kParseError);
    // Tested before multiplying, since unsigned arithmetic wraps silently. In base 10 with v =
    // 1844674407370955161, d = 5 gives exactly the maximum and passes, while d = 6 lowers the
    // bound to 1844674407370955160 and sets the flag.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return kit::Error(kRangeError);
  return v;
}

}  // namespace

Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return kit::Error(kParseError);
}

Result<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  std::string_view s = text;
  // At most one sign is taken off; in "+-5" the second reaches parseMagnitude and fails there as a
  // digit.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto m = parseMagnitude(s);
  if (!m.ok()) return m.status();
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative range reaches one further: 9223372036854775808 is accepted after a minus sign
    // and refused without one.
    if (*m > kMaxPositive + 1) return kit::Error(kRangeError);
    // Two's complement negation of the magnitude; exact also for INT64_MIN.
    return static_cast<int64_t>(~*m + 1);
  }
  if (*m > kMaxPositive) return kit::Error(kRangeError);
  return static_cast<int64_t>(*m);
}

Result<uint64_t> ParseUint64(std::string_view text) { return parseMagnitude(text); }

Status StringValue::Set(std::string_view text) {
  p_->assign(text);
  return Status::Ok();
}

Status BoolValue::Set(std::string_view text) {
  auto b = ParseBool(text);
  if (!b.ok()) return b.status();
  *p_ = *b;
  return Status::Ok();
}

Status Int64Value::Set(std::string_view text) {
  auto v = ParseInt64(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return Status::Ok();
}

Status Uint64Value::Set(std::string_view text) {
  auto v = ParseUint64(text);
  if (!v.ok()) return v.status();
  *p_ = *v;
  return Status::Ok();
}

Status StringList::Set(std::string_view text) {
  // Built aside and swapped in only on success: a rejected text (say "," in
  // the environment) must leave the list that an earlier source or the
  // default gave, not an empty one.
  std::vector<std::string> pieces;
  size_t start = 0;
  // For "a,,b" start runs through 0, 2, 3 and 5: the empty piece at 2 is dropped, and 5 is past
  // the size of 4. Spaces around pieces are kept.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) pieces.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (pieces.empty()) return kit::Error("empty list");
  *p_ = std::move(pieces);
  return Status::Ok();
}

std::string StringList::String() const {
  std::string out;
  for (size_t i = 0; i < p_->size(); ++i) {
    if (i > 0) out += ',';
    out += (*p_)[i];
  }
  return out;
}

Status Bundle::Set(std::string_view text) {
  auto it = choices_.find(std::string(text));
  if (it == choices_.end()) return kit::Error("invalid bundle value " + std::string(text));
  selected_ = it->first;
  return Status::Ok();
}

std::optional<std::map<std::string, std::string>> Bundle::get() const {
  if (!isSet()) return std::nullopt;
  std::map<std::string, std::string> out;
  auto it = choices_.find(selected_);
  if (it == choices_.end()) return out;
  for (const std::string& entry : it->second) {
    // Only the first '=' separates, so "a=b=c" gives option a the text "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      out[entry] = "true";
    } else {
      out[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return out;
}

}  // namespace qv::config

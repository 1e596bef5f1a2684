/*
 * Works on text byte by byte: writes and reads percent-encoding, masks the password in a URL,
 * tidies slash-separated paths and folds ASCII case. Small character tests decide which bytes stay
 * bare, and one escape test serves both the search for bad escapes and the decoder, so the two
 * agree on what an escape is. The functions share no state and report no errors; text that does
 * not match what they look for passes through as written.
 */
#include "core/codec/text.h"

#include <algorithm>
#include <vector>

namespace qv::codec {
namespace {

bool isAlpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool isUnreserved(unsigned char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// ":" and "@" are not in this set, so inside a user part they are escaped and cannot be taken for
// its separators.
bool isSubDelimiter(unsigned char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' ||
         c == '+' || c == ',' || c == ';' || c == '=';
}

bool kept(unsigned char c, PercentKeep keep) {
  if (isUnreserved(c)) return true;
  switch (keep) {
    case PercentKeep::kUnreservedAndSlash:
      return c == '/';
    case PercentKeep::kUserinfo:
      return isSubDelimiter(c);
    case PercentKeep::kUnreserved:
    case PercentKeep::kQueryForm:
      break;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether s[i] starts a well-formed escape: "%" and two hexadecimal digits.
bool escapeAt(std::string_view s, size_t i) {
  // i + 2 must still be an index into s. In "%4" it is 2 and so is the size, so the short escape
  // is refused before its digits are read.
  return s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool validScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string PercentEncode(std::string_view s, PercentKeep keep) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (kept(c, keep)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && keep == PercentKeep::kQueryForm) {
      // A real "+" is not kept in this mode and becomes "%2B", so it stays distinct from a space.
      out += '+';
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

size_t FindBadPercentEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && !escapeAt(s, i)) return i;
  }
  return std::string_view::npos;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (escapeAt(s, i)) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      // Skips the two digits; the loop's own step passes the "%". Decoded bytes are not looked at
      // again, so "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string RedactUrlPassword(std::string_view text, UrlScheme scheme) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  if (scheme == UrlScheme::kValidScheme && !validScheme(text.substr(0, sep))) {
    return std::string(text);
  }
  const size_t begin = sep + 3;
  const size_t end = std::min(text.find_first_of("/?#", begin), text.size());
  const std::string_view authority = text.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, begin + colon + 1));
  out += kPasswordMask;
  out += text.substr(begin + at);
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // ".." cancels the part before it, but not an earlier "..": "a/../../b" gives "../b". For a
      // rooted path the surplus one is dropped, so "/a/../../b" gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal lengths are also what keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string OperationName(std::string_view method, FirstLetter first) {
  std::string op = AsciiLower(method);
  // AsciiLower changed the first letter with the rest, so it is taken again from method. An empty
  // method has none and stays empty.
  if (!op.empty()) op[0] = first == FirstLetter::kUpper ? upper(method[0]) : method[0];
  return op;
}

}  // namespace qv::codec

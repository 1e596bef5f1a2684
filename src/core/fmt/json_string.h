// The one JSON string escaper. The text it writes is always valid UTF-8:
//   - '"' and '\' as \" and \\; \n \r \t as such, and \b \f too unless
//     short_bf is off (they are then \u0008 and \u000c); other bytes below
//     0x20 as \u00XX (lower-case hexadecimal);
//   - with html, "<", ">" and "&" as \u003c, \u003e, \u0026, so that the
//     text is safe to embed in HTML;
//   - U+2028 and U+2029 as \u2028 and \u2029 (they end lines in some
//     script engines);
//   - every byte that is not part of a valid UTF-8 sequence as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace qv::fmt {

struct JsonEscape {
  bool html = true;
  bool short_bf = true;
};

// Appends s as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape how = {});

// Whether s is valid UTF-8 throughout: no stray continuation byte, overlong
// form, surrogate, code point beyond U+10FFFF or sequence cut short. A text
// for which this is false is one AppendJsonString would alter.
bool ValidUtf8(std::string_view s);

// Follows JSON text one byte at a time and tells which bytes are its
// structure: everything outside strings but the quotes that open them. A
// scan for brackets, commas and colons then never mistakes what a string
// holds (an escaped quote included) for structure. It checks no syntax.
class JsonStructure {
 public:
  // Whether `c`, the byte after the ones given before, is structure.
  bool Next(char c) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
      return false;
    }
    if (c == '"') {
      in_string_ = true;
      return false;
    }
    return true;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

}  // namespace qv::fmt

/*
 * Builds text from a format string and an array of captured operands. SprintfArgs copies the plain
 * stretches, lets parseSpec read each directive into a Spec and gives the next operand to
 * formatOne, which makes a body according to the operand's kind and passes it to pad for the
 * width. ValueText, SprintArgs and SprintlnArgs skip the parsing and use a default Spec. In a
 * format, operands are taken in order through one index, argi, which '*' and the verbs both
 * advance. A missing or surplus operand does not fail the call; it leaves a "%!" mark in the
 * output.
 */
#include "core/fmt/fmt.h"

#include <charconv>
#include <cmath>

namespace qv::fmt {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// One parsed directive: flags, width and precision of a %-verb.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  // -1 means not given. For the precision that differs from 0, which empties a text and the number
  // zero.
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Writes fraction digits of v/10^prec into the tail of buf, dropping
// trailing zeros (and the point when the fraction is zero).
int fmtFrac(char* buf, int w, uint64_t* v, int prec) {
  bool print = false;
  // buf is filled from the right, w being the index of the first byte written so far, and *v ends
  // up holding the whole part. With *v = 1050 and prec 3 the digits come as 0, 5, 0: the first is
  // dropped and the others kept, giving ".05" and *v = 1.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(*v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, so its digit is written here.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

// Decodes one UTF-8 sequence at s; returns its length and sets *r, or
// returns 1 with *r = -1 for an invalid byte.
int decodeRune(std::string_view s, int32_t* r) {
  // s must not be empty. A failure uses up one byte, so the caller tries again at the very next
  // one and skips nothing that may be valid.
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  int n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    *r = -1;
    return 1;
  }
  if (s.size() < static_cast<size_t>(n)) {
    *r = -1;
    return 1;
  }
  for (int i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      *r = -1;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 80, for one, decodes
  // to 0, below the 0x80 at which two bytes are first needed.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *r = -1;
    return 1;
  }
  *r = cp;
  return n;
}

// Printable runes are written as they are inside a quoted text; the others
// (controls, invisible format characters, private use) are escaped.
bool isPrint(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

void appendRuneEscape(std::string& out, int32_t r) {
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

void appendUtf8(std::string& out, int32_t r) {
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. The longer forms split off six bits
    // at a time in the same way.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

void appendQuotedRune(std::string& out, int32_t r, char quote) {
  // Tested before isPrint, since the quote and the backslash are printable and would otherwise go
  // out bare.
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    appendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
  } else {
    appendRuneEscape(out, r);
  }
}

std::string unsignedText(uint64_t v, int base) {
  const char* digits = kLowerHex;
  // Digits come out lowest first, so they fill buf from its end. The largest value takes 20
  // decimal digits, well within 70 bytes.
  char buf[70];
  int w = sizeof buf;
  if (v == 0) buf[--w] = '0';
  while (v > 0) {
    buf[--w] = digits[v % base];
    v /= base;
  }
  return std::string(buf + w, sizeof buf - w);
}

// The shortest text that reads back as v: exponent notation when the
// decimal exponent is below -4 or at least 6 ("1e+06", "0.0001", "1.5").
std::string shortestFloat(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // A float is narrowed back before the conversion: taken as a double, 0.1f would need many more
  // digits to read back exactly.
  auto res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                    std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci is "[-]d[.ddd]e[+-]xx"
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (digits == "0") exp = 0;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // 1234.5 arrives as "1.2345e+03", so digits is "12345", exp 3 and dp 4, hence "1234.5". 0.00015
  // has dp -3, so three zeros follow "0.". 250000 has digits "25" and dp 6, so four zeros are
  // appended.
  int dp = exp + 1;  // digits before the point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (static_cast<size_t>(dp) >= digits.size()) {
    out += digits;
    out.append(dp - digits.size(), '0');
  } else {
    out += digits.substr(0, dp);
    out += '.';
    out += digits.substr(dp);
  }
  return out;
}

std::string listText(const std::vector<std::string>& items, bool quote) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    // ToArg has already rendered each item with ValueText, so quoting is the one choice left here.
    out += quote ? Quote(items[i]) : items[i];
  }
  out += ']';
  return out;
}

bool isNumericVerb(char v) { return v == 'd' || v == 'x'; }

// Pads body to the verb's width. Zero padding goes after a sign.
void pad(std::string& out, std::string body, const Spec& sp, bool numeric) {
  // Widths count runes, like the rest of the agent's column layouts.
  size_t len = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one for each rune, so C3 A9
  // counts as 1.
  for (unsigned char c : body)
    if ((c & 0xC0) != 0x80) ++len;
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - len;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-5" at width 5 has fill 3 and becomes "-0005",
    // not "000-5".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(fill, sp.zero ? '0' : ' ');
    out += body;
  }
}

std::string signedPrefix(bool neg, const Spec& sp) {
  if (neg) return "-";
  // Plus wins when both flags are given, so a number gets a single sign character.
  if (sp.plus) return "+";
  if (sp.space) return " ";
  return "";
}

std::string intBody(bool neg, uint64_t mag, const Spec& sp) {
  std::string digits;
  std::string prefix;
  switch (sp.verb) {
    case 'x':
      // Hexadecimal is written as sign and magnitude, not as two's complement: -255 gives "-ff".
      digits = unsignedText(mag, 16);
      if (sp.sharp) prefix = "0x";
      break;
    default:
      digits = unsignedText(mag, 10);
      break;
  }
  // For an integer the precision is the least number of digits: %.3d of 7 gives "007".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  // With an explicit precision of 0 the value zero has no digits at all; a sign or "0x" that was
  // asked for remains.
  if (sp.prec == 0 && mag == 0) digits.clear();
  return signedPrefix(neg, sp) + prefix + digits;
}

std::string textBody(std::string_view s, const Spec& sp) {
  if (sp.prec >= 0) {
    // Precision limits the number of runes.
    size_t i = 0;
    // An invalid byte counts as one rune. The cut is made before quoting, so %.2q of "abc" keeps
    // both quote marks around ab.
    int runes = 0;
    while (i < s.size() && runes < sp.prec) {
      int32_t r;
      i += static_cast<size_t>(decodeRune(s.substr(i), &r));
      ++runes;
    }
    s = s.substr(0, i);
  }
  switch (sp.verb) {
    case 'q':
      return Quote(s);
    case 'x': {
      std::string out;
      for (unsigned char c : s) {
        out += kLowerHex[c >> 4];
        out += kLowerHex[c & 0xF];
      }
      return out;
    }
    default:
      return std::string(s);
  }
}

void formatOne(std::string& out, const Arg& a, const Spec& sp) {
  switch (a.kind()) {
    case Arg::Kind::kText:
    case Arg::Kind::kStringer:
      pad(out, textBody(a.text(), sp), sp, false);
      return;
    case Arg::Kind::kBool:
      pad(out, a.boolean() ? "true" : "false", sp, false);
      return;
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      bool neg = a.kind() == Arg::Kind::kInt && a.i() < 0;
      // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude
      // 9223372036854775808 does not fit an int64_t.
      uint64_t mag = a.kind() == Arg::Kind::kUint ? a.u()
                     : neg                        ? 0 - static_cast<uint64_t>(a.i())
                                                  : static_cast<uint64_t>(a.i());
      pad(out, intBody(neg, mag, sp), sp, true);
      return;
    }
    case Arg::Kind::kFloat: {
      // The digits depend on the value alone; neither the verb nor the precision plays a part.
      std::string body = shortestFloat(a.f(), a.single());
      if (!body.empty() && body[0] != '-' && body[0] != '+') {
        if (sp.plus)
          body.insert(0, "+");
        else if (sp.space)
          body.insert(0, " ");
      } else if (!body.empty() && body[0] == '+' && !sp.plus) {
        // "+Inf" keeps its sign only when asked for, like other numbers.
        if (body != "+Inf") body.erase(0, 1);
      }
      pad(out, body, sp, body != "NaN" && body.find("Inf") == std::string::npos);
      return;
    }
    case Arg::Kind::kDuration: {
      // These verbs show the plain count of nanoseconds: 1.5s gives 1500000000 with %d.
      if (isNumericVerb(sp.verb)) {
        Spec isp = sp;
        bool neg = a.i() < 0;
        pad(out,
            intBody(neg, neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()),
                    isp),
            sp, true);
        return;
      }
      std::string d = FormatDuration(std::chrono::nanoseconds(a.i()));
      pad(out, sp.verb == 'q' ? Quote(d) : d, sp, false);
      return;
    }
    case Arg::Kind::kList:
      pad(out, listText(a.list(), sp.verb == 'q'), sp, false);
      return;
  }
}

// Reads the flags, width and precision of a directive from format[i] (just
// after its '%') up to its verb, taking the values of '*' from the operands
// at argi. A '*' without an integer operand writes "%!(BADWIDTH)" to out.
Spec parseSpec(std::string_view format, size_t& i, const Arg* args, std::size_t n, size_t& argi,
               std::string& out) {
  const size_t end = format.size();
  Spec sp;
  for (; i < end; ++i) {
    char c = format[i];
    if (c == '-') {
      sp.minus = true;
      // "-" beats "0" in either order, because zeros to the right would change the number. Here it
      // clears the flag, and a later "0" is ignored once minus is set.
      sp.zero = false;
    } else if (c == '+') {
      sp.plus = true;
    } else if (c == ' ') {
      sp.space = true;
    } else if (c == '0') {
      sp.zero = !sp.minus;
    } else if (c == '#') {
      sp.sharp = true;
    } else {
      break;
    }
  }
  auto readNumber = [&](int* dst) {
    if (i < end && format[i] == '*') {
      ++i;
      // '*' uses up an operand ahead of the verb's own: %*d with 5 and 42 prints 42 in a field of
      // 5.
      if (argi < n &&
          (args[argi].kind() == Arg::Kind::kInt || args[argi].kind() == Arg::Kind::kUint)) {
        int64_t v = args[argi].kind() == Arg::Kind::kInt ? args[argi].i()
                                                         : static_cast<int64_t>(args[argi].u());
        ++argi;
        *dst = static_cast<int>(v < 0 ? -v : v);
      } else {
        out += "%!(BADWIDTH)";
      }
      return;
    }
    // The flag loop has already taken a leading 0, so %05d arrives here at the 5 with zero set.
    if (i < end && format[i] >= '0' && format[i] <= '9') {
      int v = 0;
      while (i < end && format[i] >= '0' && format[i] <= '9') {
        // Further digits are still consumed but no longer added, which keeps v at 999999 at most
        // and the int from overflowing.
        if (v < 100000) v = v * 10 + (format[i] - '0');
        ++i;
      }
      *dst = v;
    }
  };
  readNumber(&sp.width);
  if (i < end && format[i] == '.') {
    ++i;
    // A point without a number means precision 0, so %.s prints no text.
    sp.prec = 0;
    readNumber(&sp.prec);
  }
  return sp;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The most negative count gives the longest result, "-2562047h47m16.854775808s", which has 25
  // characters.
  char buf[32];
  int w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    // The text grows leftwards, so the closing 's' comes first. w then stands on the place of the
    // letter before it, or of the 0 in "0s".
    buf[--w] = 's';
    --w;
    if (u == 0) {
      buf[w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[w] = 'u';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // prec is the number of decimal places between nanoseconds and the chosen unit. 1500 ns has
    // prec 3, which leaves ".5" and u = 1, so "1.5us".
    w = fmtFrac(buf, w, &u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Nine places leave whole seconds in u. For 90 s, 90 % 60 = 30 and then u = 1 minute, giving
    // "1m30s". Once a larger unit appears the smaller ones are written even when zero, so 3600 s
    // gives "1h0m0s".
    w = fmtFrac(buf, w, &u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    int32_t r;
    int n = decodeRune(s.substr(i), &r);
    // An invalid byte is shown by its own value, such as "\xff", so it cannot be confused with a
    // U+FFFD that was really in the text.
    if (r < 0) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      appendQuotedRune(out, r, '"');
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

std::string ValueText(const Arg& a) {
  std::string out;
  formatOne(out, a, Spec{});
  return out;
}

std::string SprintfArgs(std::string_view format, const Arg* args, std::size_t n) {
  std::string out;
  out.reserve(format.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    // parseSpec moves i to the verb and may advance argi for a '*', so both are tested only after
    // it returns.
    Spec sp = parseSpec(format, i, args, n, argi, out);
    if (i >= end) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // Comes before the operand check: a literal percent needs no operand and leaves argi alone.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= n) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, args[argi++], sp);
  }
  // Sprintf("x", 1) ends here with argi 0 and n 1 and gives "x%!(EXTRA int=1)".
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name();
      out += '=';
      out += ValueText(args[k]);
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(const Arg* args, std::size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    bool is_text = args[k].kind() == Arg::Kind::kText;
    // kStringer operands, such as a path or a status, do not count as text here, so two of them in
    // a row get a blank between them.
    if (k > 0 && !is_text && args[k - 1].kind() != Arg::Kind::kText) out += ' ';
    formatOne(out, args[k], Spec{});
  }
  return out;
}

std::string SprintlnArgs(const Arg* args, std::size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    // Unlike SprintArgs, this puts the blank between text operands too.
    if (k > 0) out += ' ';
    formatOne(out, args[k], Spec{});
  }
  out += '\n';
  return out;
}

}  // namespace qv::fmt

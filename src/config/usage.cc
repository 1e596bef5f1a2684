// Help text, JSON description and the current-configuration table.
#include <ostream>

#include "config/config.h"
#include "core/fmt/fmt.h"

namespace qv::config {
namespace {

constexpr size_t kNameColumn = 30;  // "  -name=default" padded to this width
constexpr char kSensitiveText[] = "<sensitive>";

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A JSON string with the usual escapes, leaving "<", ">" and "&" as they
// are; invalid UTF-8 becomes U+FFFD, and U+2028/U+2029 are escaped so the
// text is also safe inside script sources.
std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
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
    const std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  return out + "\"";
}

// Re-indents compact JSON with two blanks per level; empty arrays and
// objects stay on one line; trailing white space is kept.
std::string indentJson(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!options_) return out;
  options_->VisitAll([&](const Option& o) {
    CurrentOption c;
    c.Value = o.value->String();
    auto it = sources_.find(o.name);
    if (it != sources_.end()) c.Source = it->second;
    c.Sensitive = sensitive_.count(o.name) > 0;
    out.emplace(o.name, std::move(c));
  });
  return out;
}

std::string Config::usageText(bool all) {
  Init();
  const std::set<std::string> hidden(hidden_.begin(), hidden_.end());
  const auto listed = [&](const Option& o) { return all || hidden.count(o.name) == 0; };

  std::string out = Name + " is " + Synopsis + "\n\n";
  options_->VisitAll([&](const Option& o) {
    if (!listed(o)) return;
    std::string head = "  -" + o.name + "=" + fmt::Quote(o.default_value);
    if (head.size() <= kNameColumn) {
      head.append(kNameColumn - head.size(), ' ');
    } else {
      head += "\n" + std::string(kNameColumn, ' ');
    }
    out += head + " " + o.usage + "\n";
  });
  out += "\n  Flag                         Current value\n";
  out += std::string(44, '-') + "\n";
  options_->VisitAll([&](const Option& o) {
    if (!listed(o)) return;
    const std::string value = sensitive_.count(o.name) > 0 ? kSensitiveText : o.value->String();
    out += fmt::Sprintf("  -%-27s %q\n", o.name, value);
  });
  return out;
}

void Config::Usage(bool all) { out() << usageText(all) << std::flush; }

std::string Config::usageJSONText(bool all, bool indent) {
  Init();
  const std::set<std::string> hidden(hidden_.begin(), hidden_.end());
  std::string options = "[";
  bool first = true;
  options_->VisitAll([&](const Option& o) {
    const bool is_hidden = hidden.count(o.name) > 0;
    if (is_hidden && !all) return;
    if (!first) options += ',';
    first = false;
    options += "{\"name\":" + jsonString(o.name) + ",\"description\":" + jsonString(o.usage) +
               ",\"default\":" + jsonString(o.default_value);
    if (all) options += std::string(",\"scope\":") + (is_hidden ? "\"hidden\"" : "\"public\"");
    options += "}";
  });
  options += "]";

  std::string text = "{\"name\":" + jsonString(Name) + ",\"version\":" + jsonString(Version);
  if (!Synopsis.empty()) text += ",\"synopsis\":" + jsonString(Synopsis);
  text += ",\"buildVersion\":" + jsonString(BuildVersion) + ",\"options\":" + options + "}\n";
  return indent ? indentJson(text) : text;
}

void Config::UsageJSON(bool all, bool indent) { out() << usageJSONText(all, indent) << std::flush; }

std::string Config::MarshalJSON() { return usageJSONText(true, false); }

}  // namespace qv::config

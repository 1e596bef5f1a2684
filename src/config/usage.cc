// Help text, JSON description and the current-configuration table.
#include <ostream>

#include "config/config.h"
#include "core/fmt/fmt.h"
#include "core/fmt/json_string.h"

namespace qv::config {
namespace {

constexpr size_t kNameColumn = 30;  // "  -name=default" padded to this width
constexpr char kSensitiveText[] = "<sensitive>";

// A JSON string with the usual escapes, leaving "<", ">" and "&" as they
// are and writing \b and \f as \u0008 and \u000c.
std::string jsonString(std::string_view s) {
  std::string out;
  fmt::AppendJsonString(out, s, {.html = false, .short_bf = false});
  return out;
}

// Re-indents compact JSON with two blanks per level; empty arrays and
// objects stay on one line; trailing white space is kept.
std::string indentJson(std::string_view compact) {
  std::string out;
  int depth = 0;
  fmt::JsonStructure structure;
  const auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    // Characters for which Next returns false are copied as they are, so they cause no line break
    // or indentation.
    if (!structure.Next(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        // The closing bracket is taken together with the opening one, so depth does not change and
        // no line break comes between them.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        // The depth drops before the line break, which aligns the closing bracket with the line
        // that opened it.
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

// Returns an empty table before Init has created the options. Value holds the real text even for
// sensitive options, so a caller that prints it must look at Sensitive; usageText does its own
// masking.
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
    // A head of 12 characters gets 18 blanks. One longer than 30 moves the help text to the next
    // line, where it starts in the same column.
    if (head.size() <= kNameColumn) {
      head.append(kNameColumn - head.size(), ' ');
    } else {
      head += "\n" + std::string(kNameColumn, ' ');
    }
    out += head + " " + o.usage + "\n";
  });
  out += "\n  Flag                         Current value\n";
  // 44 is the width of the heading above: 31 columns before the second title and 13 characters for
  // the title. The rows below match, with 3 for the lead, 27 for the name and 1 blank.
  out += std::string(44, '-') + "\n";
  options_->VisitAll([&](const Option& o) {
    if (!listed(o)) return;
    const std::string value = sensitive_.count(o.name) > 0 ? kSensitiveText : o.value->String();
    out += fmt::Sprintf("  -%-27s %q\n", o.name, value);
  });
  return out;
}

void Config::Usage(bool all) { out() << usageText(all) << std::flush; }

// Builds the option array first and then wraps it in the program's description. Hidden options and
// the scope member appear only when all is true.
std::string Config::usageJSONText(bool all, bool indent) {
  Init();
  const std::set<std::string> hidden(hidden_.begin(), hidden_.end());
  std::string options = "[";
  bool first = true;
  options_->VisitAll([&](const Option& o) {
    const bool is_hidden = hidden.count(o.name) > 0;
    if (is_hidden && !all) return;
    // The comma depends on what has been written, not on the position, because hidden options may
    // have been skipped before this one.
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

// The compact form with hidden options included, ending in a newline like the printed text.
std::string Config::MarshalJSON() { return usageJSONText(true, false); }

}  // namespace qv::config

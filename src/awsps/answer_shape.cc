#include "awsps/answer_shape.h"

#include "core/fmt/json_string.h"

namespace qv::awsps {
namespace {

std::string sizeText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) {
    return std::to_string(bytes >> 10) + " KiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string tooLarge(const AnswerBounds& b) { return "is larger than " + sizeText(b.max_bytes); }

std::string tooDeep(const AnswerBounds& b) {
  return "is nested deeper than " + std::to_string(b.max_depth) + " levels";
}

std::string tooMany(const AnswerBounds& b, const char* what) {
  return "holds more than " + std::to_string(b.max_items) + " " + what;
}

// The end of the first `close` at or after `from`, or npos.
size_t after(std::string_view text, size_t from, std::string_view close) {
  const size_t at = text.find(close, from);
  return at == std::string_view::npos ? at : at + close.size();
}

}  // namespace

std::string CheckJsonShape(std::string_view text, const AnswerBounds& b) {
  if (text.size() > b.max_bytes) return tooLarge(b);
  int depth = 0;
  size_t items = 1;  // the root; every further value follows a '[', '{' or ','
  fmt::JsonStructure structure;
  for (const char c : text) {
    if (!structure.Next(c)) continue;
    switch (c) {
      case '[':
      case '{':
        if (++depth > b.max_depth) return tooDeep(b);
        [[fallthrough]];
      case ',':
        if (++items > b.max_items) return tooMany(b, "values");
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return "";
}

std::string CheckXmlShape(std::string_view text, const AnswerBounds& b) {
  if (text.size() > b.max_bytes) return tooLarge(b);
  int depth = 0;
  size_t tags = 0;
  size_t i = 0;
  // Markup the scan cannot follow to its end is left to the parser, which
  // refuses it: the tags counted so far still bound what it builds.
  while ((i = text.find('<', i)) != std::string_view::npos) {
    if (++tags > b.max_items) return tooMany(b, "tags");
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      i = after(text, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i = after(text, i + 9, "]]>");
    } else if (rest.starts_with("<!")) {
      return "holds a document type declaration";
    } else if (rest.starts_with("<?")) {
      i = after(text, i + 2, "?>");
    } else if (rest.starts_with("</")) {
      --depth;
      i = after(text, i + 2, ">");
    } else {
      // A start tag ends at the first '>' outside a quoted attribute value;
      // one ending in "/>" opens nothing.
      char quote = 0;
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        const char c = text[j];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j == text.size()) break;
      if (text[j - 1] != '/' && ++depth > b.max_depth) return tooDeep(b);
      i = j + 1;
    }
    if (i == std::string_view::npos) break;
  }
  return "";
}

}  // namespace qv::awsps

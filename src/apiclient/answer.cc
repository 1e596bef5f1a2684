/*
 * Turns the body of an answer into one JSON value, or a status telling why there is none, and
 * reads a JSON object into a map of strings. Decoding first finds where the first value ends and
 * hands only that slice to the parser, so whatever follows the value is ignored. The size and
 * depth limits are checked before the parser runs. The status of reading the body matters only
 * when the value is absent or cut short; a complete value is decoded regardless.
 */
#include "apiclient/answer.h"

#include "apiclient/engine.h"
#include "core/fmt/json_string.h"

namespace qv::apiclient {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

enum class Scan { kComplete, kCutShort, kTooDeep };

// Finds the end of the value that starts at body[begin]: containers by
// bracket depth, strings by their closing quote, numbers and literals by
// their characters. Syntax is left to the parser.
Scan scanValue(std::string_view body, size_t begin, size_t& end) {
  // The caller ensures begin < body.size(); end is meaningful only with kComplete.
  const char first = body[begin];
  if (first == '{' || first == '[') {
    int depth = 0;
    fmt::JsonStructure structure;
    for (size_t i = begin; i < body.size(); ++i) {
      const char c = body[i];
      if (!structure.Next(c)) continue;
      if (c == '{' || c == '[') {
        if (++depth > kMaxAnswerDepth) return Scan::kTooDeep;
      } else if (c == '}' || c == ']') {
        // Either closing bracket lowers the depth, so "[1}" counts as complete here and fails in
        // the parser.
        if (--depth == 0) {
          end = i + 1;
          return Scan::kComplete;
        }
      }
    }
    return Scan::kCutShort;
  }
  if (first == '"') {
    for (size_t i = begin + 1; i < body.size(); ++i) {
      if (body[i] == '\\') {
        // Steps over the escaped character, so \" does not end the string; a backslash as the last
        // byte ends the loop as cut short.
        ++i;
      } else if (body[i] == '"') {
        end = i + 1;
        return Scan::kComplete;
      }
    }
    return Scan::kCutShort;
  }
  // The first character is taken unchecked, so even a stray one gives the parser a non-empty slice
  // to reject.
  size_t i = begin + 1;
  const bool number = first == '-' || (first >= '0' && first <= '9');
  while (i < body.size()) {
    const char c = body[i];
    const bool part = number ? ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' ||
                                c == '+' || c == '-')
                             : (c >= 'a' && c <= 'z');
    if (!part) break;
    ++i;
  }
  end = i;
  // A literal that stops at the end of the body may be cut short.
  if (!number && i == body.size()) {
    // At the end of the body "tru" is cut short, while "trx" goes to the parser as an error. A
    // number there counts as complete, since 12 looks the same whether or not more digits were
    // lost.
    const std::string_view word = body.substr(begin);
    for (std::string_view lit : {"true", "false", "null"}) {
      if (word.size() < lit.size() && lit.substr(0, word.size()) == word) return Scan::kCutShort;
    }
  }
  return Scan::kComplete;
}

// The parser's message without its "[json.exception...] " tag.
std::string parserMessage(const std::exception& e) {
  std::string m = e.what();
  if (size_t p = m.find("] "); p != std::string::npos && !m.empty() && m[0] == '[')
    m.erase(0, p + 2);
  return m;
}

}  // namespace

Answer DecodeAnswer(std::string_view body, const Status& body_status) {
  Answer a;
  if (body.size() > kMaxDecodedAnswerBytes) {
    a.status = kit::Error("answer too large: " + std::to_string(body.size()) + " bytes, limit " +
                          std::to_string(kMaxDecodedAnswerBytes));
    return a;
  }
  size_t begin = 0;
  while (begin < body.size() && isBlank(body[begin])) ++begin;
  if (begin == body.size()) {
    if (!body_status.ok()) {
      a.status = body_status;
    } else {
      a.status = kit::Error("EOF");
      a.end_of_input = true;
    }
    return a;
  }
  size_t end = 0;
  switch (scanValue(body, begin, end)) {
    case Scan::kTooDeep:
      a.status =
          kit::Error("answer nested deeper than " + std::to_string(kMaxAnswerDepth) + " levels");
      return a;
    case Scan::kCutShort:
      a.status = body_status.ok() ? kit::Error("unexpected EOF") : body_status;
      return a;
    case Scan::kComplete:
      break;
  }
  try {
    a.value = nlohmann::json::parse(body.substr(begin, end - begin));
  } catch (const nlohmann::json::exception& e) {
    a.status = kit::Error(parserMessage(e));
  }
  return a;
}

Status DecodeTextMap(const nlohmann::json& j,
                     std::optional<std::map<std::string, std::string>>& out) {
  if (j.is_null()) return Status();
  if (!j.is_object())
    return kit::Error(std::string("cannot decode ") + j.type_name() + " into a map of texts");
  // Filled aside first, so a member of the wrong type leaves out unchanged.
  std::map<std::string, std::string> m;
  for (const auto& [key, value] : j.items()) {
    if (value.is_string()) {
      m[key] = value.get<std::string>();
    } else if (value.is_null()) {
      m[key] = "";
    } else {
      return kit::Error(std::string("cannot decode ") + value.type_name() +
                        " into the text value of member " + fmt::Quote(key));
    }
  }
  if (out) {
    // Merges into an existing map: {"b":"3"} over a=1, b=2 gives a=1, b=3.
    for (auto& [key, value] : m) (*out)[key] = std::move(value);
  } else {
    out = std::move(m);
  }
  return Status();
}

}  // namespace qv::apiclient

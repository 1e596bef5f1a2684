// The bounds every answer of the services is held to before a parser sees
// it, internal to awsps. A reader checks its answer's size, nesting depth
// and item count against its own named bounds (answers.h) with one cheap
// pass over the bytes, so that a deep or bloated answer is refused before
// a recursive parser runs out of stack or a document tree takes many times
// the answer's size in memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::awsps {

struct AnswerBounds {
  size_t max_bytes;
  int max_depth;     // nested arrays and objects, or nested XML elements
  size_t max_items;  // JSON values, or XML tags
};

// "" when the JSON text is within b, else what it breaks, phrased to follow
// "the <answer> ": "is larger than 64 KiB", "is nested deeper than 32
// levels", "holds more than 1000 values". Depth counts brackets outside
// strings; items are counted from brackets and commas, which can only
// count too many, never too few. Syntax is left to the parser.
std::string CheckJsonShape(std::string_view text, const AnswerBounds& b);

// The same for an XML text: depth counts elements open at once, items
// count every tag ("<"), comments and declarations included, so a
// recursive reader never nests deeper than max_items whatever the markup.
// A document type declaration is refused: no answer carries one.
std::string CheckXmlShape(std::string_view text, const AnswerBounds& b);

}  // namespace qv::awsps

// Decoding of API answers: one JSON value read from the front of a body,
// with bounds so that a hostile answer cannot bloat or crash the agent.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::apiclient {

struct Answer {
  nlohmann::json value;       // the decoded value when status is ok
  Status status;              // the decoding failure, if any
  bool end_of_input = false;  // the body held nothing but blanks ("EOF")
};

// Reads the first JSON value of `body` (leading blanks skipped, anything
// after the value ignored). `body_status` is the transport's verdict on
// reading the body: when the value is cut short, that failure is the
// answer's ("unexpected EOF" otherwise). Bodies over
// kMaxDecodedAnswerBytes and values nested deeper than kMaxAnswerDepth are
// refused.
Answer DecodeAnswer(std::string_view body, const Status& body_status);

// Fills `out` from a JSON object of texts (a null member becomes ""); a
// null value leaves `out` as it is. Any other shape is a failure and leaves
// `out` as it is.
Status DecodeTextMap(const nlohmann::json& j,
                     std::optional<std::map<std::string, std::string>>& out);

}  // namespace qv::apiclient

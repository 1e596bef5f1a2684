// The configuration-fetch answer: a body decoded as the API's answer, read
// as a table of option texts and merged into a registry as the API's values.
// The first byte chooses whether the transport reported the body whole.
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "apiclient/answer.h"
#include "apiclient/engine.h"
#include "config/config.h"
#include "fuzz_util.h"
#include "options.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Status body_status = (data[0] & 1) ? kit::Error("unexpected EOF") : Status::Ok();
  const std::string_view body = fuzz::AsText(data + 1, size - 1);
  apiclient::Answer a = apiclient::DecodeAnswer(body, body_status);
  if (!a.status.ok() || a.end_of_input) return 0;
  std::optional<std::map<std::string, std::string>> values;
  if (!apiclient::DecodeTextMap(a.value, values).ok()) {
    fuzz::Check(!values.has_value(), "a refused answer filled the table");
    return 0;
  }
  if (!values) return 0;
  std::ostringstream out;
  auto cfg = fuzz::IsolatedRegistry(&out);
  cfg->SetMultipleWithSource(config::kSourceApi, *values);
  fuzz::CheckRoundTrip(cfg->Options());
  return 0;
}

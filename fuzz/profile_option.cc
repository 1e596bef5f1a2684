// The profiling option "<kind>/<interval>" and the interval on its own:
// whatever is accepted prints in the standard duration form and reads back
// to the same value, and a sign in front negates it.
#include <chrono>
#include <cstdint>
#include <string>

#include "core/fmt/fmt.h"
#include "fuzz_util.h"
#include "prof/profile.h"

using namespace qv;
using std::chrono::nanoseconds;

namespace {

// The interval's printed form reads back to the same value.
void checkPrintsBack(nanoseconds d) {
  const std::string text = fmt::FormatDuration(d);
  Result<nanoseconds> again = prof::ParseInterval(text);
  fuzz::Check(again.ok(), "a printed interval is refused", text);
  fuzz::Check(*again == d, "a printed interval reads back to another value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);

  Result<nanoseconds> d = prof::ParseInterval(text);
  if (d.ok()) {
    checkPrintsBack(*d);
    if (!text.empty() && text[0] != '-' && text[0] != '+') {
      Result<nanoseconds> neg = prof::ParseInterval("-" + std::string(text));
      fuzz::Check(neg.ok() && *neg == -*d, "a leading '-' does not negate the interval", text);
    }
  }

  Result<prof::Option> o = prof::ParseOption(text);
  if (!o.ok()) {
    fuzz::Check(o.status().message().rfind("prof: ", 0) == 0, "a refusal without its prefix",
                o.status().message());
    return 0;
  }
  fuzz::Check(o->interval.count() > 0, "an interval of zero or less is accepted", text);
  fuzz::Check(text.substr(0, text.find('/')) == o->kind, "the kind is not the text before '/'",
              text);
  checkPrintsBack(o->interval);
  const std::string canonical = o->kind + "/" + fmt::FormatDuration(o->interval);
  Result<prof::Option> again = prof::ParseOption(canonical);
  fuzz::Check(again.ok() && again->kind == o->kind && again->interval == o->interval,
              "the printed option reads back differently", canonical);
  return 0;
}

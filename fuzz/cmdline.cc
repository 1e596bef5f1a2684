// The command-line parser and the value kinds: arguments (the input cut at
// NUL bytes, as the kernel hands them over) parsed into a table with every
// kind; then every piece assigned to every option directly.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "config/option_set.h"
#include "config/value.h"
#include "fuzz_util.h"
#include "options.h"
#include "testing/option_table.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> args = fuzz::Split(fuzz::AsText(data, size), '\0');
  config::OptionSet set("prog");
  testing::DeclareTestOptions(set);
  (void)set.Parse(args);
  // What is left unread is the tail of the arguments.
  const auto& left = set.Args();
  fuzz::Check(
      left.size() <= args.size() && std::equal(left.begin(), left.end(), args.end() - left.size()),
      "unread arguments are not a tail of the input");
  fuzz::CheckRoundTrip(set);

  for (const std::string& piece : args) {
    set.VisitAll([&](const config::Option& opt) {
      const std::string before = opt.value->String();
      if (!opt.value->Set(piece).ok()) {
        fuzz::Check(opt.value->String() == before, "a refused text changed the value",
                    opt.name + ": " + piece);
      }
    });
    if (auto v = config::ParseInt64(piece); v.ok()) {
      auto again = config::ParseInt64(std::to_string(*v));
      fuzz::Check(again.ok() && *again == *v, "an int64 does not read back", piece);
    }
    if (auto v = config::ParseUint64(piece); v.ok()) {
      auto again = config::ParseUint64(std::to_string(*v));
      fuzz::Check(again.ok() && *again == *v, "a uint64 does not read back", piece);
    }
    (void)config::ParseBool(piece);
  }
  fuzz::CheckRoundTrip(set);
  return 0;
}

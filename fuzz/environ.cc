// The environment normaliser: entries (the input cut at NUL bytes, as the
// kernel hands them over) turned into option names and assigned.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "fuzz_util.h"
#include "options.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> env = fuzz::Split(fuzz::AsText(data, size), '\0');
  std::ostringstream out;
  auto cfg = fuzz::IsolatedRegistry(&out);
  const config::Table t = cfg->Normalize(env);
  for (const auto& [name, text] : t) {
    // A name holds no capital, no underscore and no "=" (the first "=" ends it).
    fuzz::Check(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_=") == std::string::npos,
                "a normalised name keeps a character it should not", name);
  }
  fuzz::Check(t.size() <= env.size(), "more names than entries");
  (void)cfg->setMultiple(config::kSourceEnviron, t);
  // Requests for information are the command line's alone.
  for (const char* name : {"version", "build-version", "help", "h", "help-json"}) {
    fuzz::Check(!cfg->flagWasSet(name),
                "a request for information taken from outside the command line", name);
  }
  fuzz::CheckRoundTrip(cfg->Options());
  return 0;
}

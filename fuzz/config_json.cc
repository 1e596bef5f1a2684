// The JSON configuration reader: the input as the whole of a configuration
// file, read into a registry with every value kind.
#include <cstdint>
#include <sstream>

#include "config/config.h"
#include "fuzz_util.h"
#include "options.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ostringstream out;
  auto cfg = fuzz::IsolatedRegistry(&out);
  (void)cfg->readJsonBuffer(fuzz::AsText(data, size));
  // Requests for information are the command line's alone.
  for (const char* name : {"version", "build-version", "help", "h", "help-json"}) {
    fuzz::Check(!cfg->flagWasSet(name),
                "a request for information taken from outside the command line", name);
  }
  fuzz::CheckRoundTrip(cfg->Options());
  (void)cfg->CurrentConfig();
  return 0;
}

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
  fuzz::CheckRoundTrip(cfg->Options());
  (void)cfg->CurrentConfig();
  return 0;
}

// The registry of the configuration fuzz targets (the tests' option table,
// testing/option_table.h, isolated from the process), and the check that
// every option still holds a value it can take back.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/option_set.h"
#include "fuzz_util.h"
#include "testing/option_table.h"

namespace qv::fuzz {

// A registry that touches nothing of the process: no environment, no
// command line, no configuration file, output to a string, no exit.
inline std::unique_ptr<config::Config> IsolatedRegistry(std::ostream* out) {
  config::Process p;
  p.environ = [] { return std::vector<std::string>{}; };
  p.command_line = [] { return std::vector<std::string>{}; };
  p.out = out;
  p.exit = [](int) {};
  p.parameter_store = [] { return std::unique_ptr<config::ParameterStore>(); };
  p.file_read_timeout = std::chrono::milliseconds(0);
  auto cfg = std::make_unique<config::Config>(std::move(p));
  testing::SetTestIdentity(*cfg);
  cfg->Init();
  testing::DeclareTestOptions(cfg->Options());
  return cfg;
}

// Whatever a value holds, its rendering is a text it accepts back unchanged
// (an empty list renders as "", which no list accepts).
inline void CheckRoundTrip(config::OptionSet& o) {
  o.VisitAll([](const config::Option& opt) {
    const std::string text = opt.value->String();
    if (text.empty() && opt.name == "aggr-uri") return;
    if (text.empty() && opt.value->AsBundle() != nullptr) return;
    Status s = opt.value->Set(text);
    Check(s.ok(), "a value refuses its own rendering", opt.name + "=" + text + ": " + s.message());
    Check(opt.value->String() == text, "a value changes on its own rendering",
          opt.name + "=" + text + " -> " + opt.value->String());
  });
}

}  // namespace qv::fuzz

// A small option table with every value kind, shared by the configuration
// fuzz targets, and the check that every option still holds a value it can
// take back.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/option_set.h"
#include "fuzz_util.h"

namespace qv::fuzz {

inline void DeclareOptions(config::OptionSet& o) {
  o.Uint64("host-id", 0, "Host");
  o.String("api-token", "", "Token");
  o.Int64("log-level", 4, "Level");
  o.String("log-dir", "/var/log/x/", "Dir");
  o.List("aggr-uri", {"a.sock", "127.0.0.1:1"}, "Aggr");
  o.Bool("dry-run", false, "Dry");
  o.AddBundle("profile",
              {{"debug", {"log-level=6", "dry-run"}},
               {"quiet", {"log-level=1", "log-dir=/q"}},
               {"broken", {"no-such-option=1"}}},
              "Profile");
}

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
  cfg->Name = "prog";
  cfg->Version = "1.2.3";
  cfg->EnvPrefix = "QV";
  cfg->Init();
  DeclareOptions(cfg->Options());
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

// A registry wired to an in-memory process for tests: its own environment,
// command line and output, an exit that records the code, and a temporary
// directory for configuration files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "testing/option_table.h"
#include "testing/temp_dir.h"

namespace qv::config::testing {

class TestRegistry {
 public:
  // `config_file` becomes the registry's default file list.
  explicit TestRegistry(std::string config_file = "",
                        std::chrono::milliseconds file_read_timeout = std::chrono::seconds(5)) {
    Process p;
    p.file_read_timeout = file_read_timeout;
    p.environ = [this] { return env; };
    p.command_line = [this] { return cmdline; };
    p.out = &out;
    p.exit = [this](int code) { exit_code = code; };
    p.parameter_store = [this] { return std::move(store); };
    p.clock = [this] { return clock ? clock() : std::chrono::steady_clock::now(); };
    p.dropped = [this](const Dropped& d) { dropped.push_back(d); };
    cfg = std::make_unique<Config>(std::move(p));
    ::qv::testing::SetTestIdentity(*cfg);
    cfg->Synopsis = "A test program.";
    cfg->ConfigFile = std::move(config_file);
    cfg->BuildVersion = "# Built today";
  }

  // Declares the small agent-like option table, its token sensitive.
  void DeclareOptions() {
    cfg->Init();
    ::qv::testing::DeclareTestOptions(cfg->Options());
    cfg->AddSensitive("api-token");
  }

  std::string Value(const std::string& name) {
    return cfg->Options().Lookup(name)->value->String();
  }
  std::string Source(const std::string& name) {
    auto it = cfg->sources().find(name);
    return it == cfg->sources().end() ? "" : it->second;
  }

  std::vector<std::string> env;
  std::vector<std::string> cmdline;
  std::ostringstream out;
  int exit_code = -1;
  std::unique_ptr<ParameterStore> store;
  std::function<std::chrono::steady_clock::time_point()> clock;  // default: steady
  std::vector<Dropped> dropped;  // every entry a source dropped, in order
  std::unique_ptr<Config> cfg;
};

using TempDir = ::qv::testing::TempDir;

}  // namespace qv::config::testing

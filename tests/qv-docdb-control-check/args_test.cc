#include <gtest/gtest.h>

#include "config/config.h"
#include "qv-docdb-control-check/check.h"
#include "qv-docdb-control/agent_options.h"

namespace qv::docdbcontrolcheck {
namespace {

// The checker's own options come out of the command line wherever they
// stand; the agent's options and their values stay as the agent would read
// them, so a value is never mistaken for an option.
TEST(SplitArgsTest, OwnOptionsOutAgentsIn) {
  config::Config cfg;
  docdbcontrol::SetIdentity(cfg);
  cfg.Init();
  docdbcontrol::DeclareAgentOptions(cfg);
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool json, connect, help;
    V agent;
    std::string error;
  } cases[] = {
      {{"--json", "--host-id", "5", "-connect"}, true, true, false, {"--host-id", "5"}, ""},
      {{"--api-token", "--json"}, false, false, false, {"--api-token", "--json"}, ""},
      {{"--dry-run", "--json"}, true, false, false, {"--dry-run"}, ""},
      {{"--json=false", "--connect=1"}, false, true, false, {}, ""},
      {{"--json=maybe"}, false, false, false, {}, "invalid boolean value \"maybe\" for --json"},
      {{"-h"}, false, false, true, {}, ""},
      {{"--log-dir=/x", "--", "--json"}, false, false, false, {"--log-dir=/x", "--", "--json"}, ""},
      {{"stray", "--json"}, false, false, false, {"stray", "--json"}, ""},
      {{"--no-such", "--json"}, true, false, false, {"--no-such"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Args a = SplitArgs(c.args, cfg.Options());
    EXPECT_EQ(a.usage_error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(a.json, c.json);
    EXPECT_EQ(a.connect, c.connect);
    EXPECT_EQ(a.help, c.help);
    EXPECT_EQ(a.agent_args, c.agent);
  }
}

}  // namespace
}  // namespace qv::docdbcontrolcheck

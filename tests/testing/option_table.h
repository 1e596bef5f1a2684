// The small agent-like registry that the configuration tests and the
// configuration fuzz targets share: its identity ("prog" version 1.2.3,
// environment variables QV_*) and an option table with every value kind,
// a list with a default and a bundle with a member that names no option.
// No test framework inside, so that the fuzz targets can use it.
#pragma once

#include "config/config.h"
#include "config/option_set.h"

namespace qv::testing {

inline void SetTestIdentity(config::Config& cfg) {
  cfg.Name = "prog";
  cfg.Version = "1.2.3";
  cfg.EnvPrefix = "QV";
}

inline void DeclareTestOptions(config::OptionSet& o) {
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

}  // namespace qv::testing

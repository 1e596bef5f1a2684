// The agent's identity and its own options: the descriptive fields of the
// option registry, the options declared after the registry's built-in ones
// (in this order, which is also the order of the help output's source
// table), which of them are hidden or sensitive, and their typed values in two
// groups: those read before the configuration fetch and the rest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace qv::docdbcontrol {

inline constexpr char kName[] = "qv-docdb-control";
inline constexpr char kVersion[] = "1.8.284";
inline constexpr char kSynopsis[] =
    "Nimbrel's DocumentDB control agent.\n"
    "See --license for the terms governing your usage of this program.";
inline constexpr char kConfigFile[] = "/etc/nimbrel/qv-docdb-control.conf,/etc/nimbrel/global.conf";
inline constexpr char kEnvPrefix[] = "QV";
inline constexpr char kDefaultApiUri[] = "https://api.nimbrel.com/api";

// The one-line build description ("# Built <date> with <tool-chain> at
// <revision>") and the usage terms printed by --license, both fixed at
// build time.
const char* BuildVersion();
const char* LicenseText();

// The options read once the sources are parsed, before the configuration
// fetch: the API client, the network set-up, the required options and the
// informational requests. Values from the API never change them.
struct StartOptions {
  uint64_t host_id = 0;
  std::string api_uri;
  std::string api_token;
  bool dry_run = false;
  std::string proxy_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  bool fetch_config = true;  // whether to fetch the configuration
  bool license = false;
  bool help_secret = false;
};

// The options read after the API's values are merged, which those values
// may change.
struct RunOptions {
  std::vector<std::string> aggr_uri;
  bool aggr_bin_proto = true;
  std::string log_dir;
  std::string log_type;
  int64_t log_level = 4;
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool report_config = true;  // "fetch-config" as the API's values left it
  std::string lock_dir;
};

// Options left out of the ordinary help and its JSON form.
const std::vector<std::string>& HiddenOptions();

// Fills the registry's descriptive fields (before Init).
void SetIdentity(config::Config& cfg);
// Declares the agent's options in order, marks "api-token" sensitive and
// "license" and "help-secret" command-line only (after Init and Hide).
void DeclareAgentOptions(config::Config& cfg);
// The current values of the agent's options, in the two groups above.
StartOptions ReadStartOptions(const config::Config& cfg);
RunOptions ReadRunOptions(const config::Config& cfg);

}  // namespace qv::docdbcontrol

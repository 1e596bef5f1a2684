// The agent's identity and its own options: the descriptive fields of the
// option registry, the options declared after the registry's built-in ones
// (in this order, which is also the order of the help output's source
// table), which of them are hidden or sensitive, and a plain struct of
// their typed values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"

namespace qv::agent {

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

// The agent's option values, read from the registry after parsing (and
// again after values merged from the API, which may change them).
struct AgentOptions {
  uint64_t host_id = 0;
  std::vector<std::string> aggr_uri;
  bool aggr_bin_proto = true;
  std::string proxy_uri;
  std::string api_uri;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  bool license = false;
  std::string log_dir;
  std::string log_type;
  int64_t log_level = 4;
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir;
  std::string pid_dir;
  bool dry_run = false;
  bool help_secret = false;
};

// Options left out of the ordinary help and its JSON form.
const std::vector<std::string>& HiddenOptions();

// Fills the registry's descriptive fields (before Init).
void SetIdentity(config::Config& cfg);
// Declares the agent's options in order and marks "api-token" sensitive
// (after Init and Hide).
void DeclareAgentOptions(config::Config& cfg);
// The current values of the agent's options.
AgentOptions ReadAgentOptions(const config::Config& cfg);

}  // namespace qv::agent

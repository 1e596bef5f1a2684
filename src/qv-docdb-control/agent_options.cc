/*
 * Registers the agent's options with their defaults, then copies the parsed values out of the
 * registry into two plain structs. configInit sets the identity, hides names, declares the
 * options, parses the sources and takes the start values; finishOptionProcessing merges the API's
 * values and only then takes the run values. The option name string ties an option's declaration,
 * hiding and reading together, so a rename must change each place that uses it.
 */
#include "qv-docdb-control/agent_options.h"

#include "core/fmt/fmt.h"
#include "log/log.h"

namespace qv::docdbcontrol {

// The list is built on the first call and lives until the process exits, so the returned reference
// stays valid.
const std::vector<std::string>& HiddenOptions() {
  static const std::vector<std::string> kHidden = {"license",    "help-secret", "fetch-config",
                                                   "profiling",  "pid-dir",     "override-os-certs",
                                                   "skip-certs", "dry-run"};
  return kHidden;
}

void SetIdentity(config::Config& cfg) {
  cfg.Name = kName;
  cfg.Version = kVersion;
  cfg.Synopsis = kSynopsis;
  cfg.ConfigFile = kConfigFile;
  cfg.EnvPrefix = kEnvPrefix;
  cfg.ParameterStorePrefix = "";
  cfg.BuildVersion = BuildVersion();
}

void DeclareAgentOptions(config::Config& cfg) {
  config::OptionSet& o = cfg.Options();
  // Zero doubles as "not given": configInit ends the process on it, so no host can use 0 as its
  // ID.
  o.Uint64("host-id", 0, "Perform work related to this host ID");
  o.List("aggr-uri", {"/var/run/nimbrel/qv-aggregator/ipc.sock", "127.0.0.1:8034"},
         "The URI of the Nimbrel qv-aggregator agent");
  o.Bool("aggr-bin-proto", true, "Use the binary protocol when sending to qv-aggregator");
  o.String("proxy-uri", "", "The URI for a http, https or socks5 proxy");
  o.String("api-uri", kDefaultApiUri, "The URI of the Nimbrel API");
  o.Bool("override-os-certs", false,
         "Use embedded CA certificates instead of the ones supplied by the OS");
  o.Bool("skip-certs", false,
         "Make TLS accept any certificate presented by the server and any host name in that "
         "certificate");
  o.String("api-token", "", "The token to use for API communications");
  o.Bool("license", false, "Print the usage terms of this program");
  o.String("log-dir", "/var/log/nimbrel/",
           "Directory where this program will write its log (for --log-type=file)");
  o.String("log-type", "file", "Output type for logging (file|syslog|stderr)");
  // The level names in the help text come from the log module, so they follow any renaming there.
  o.Int64("log-level", log::kInfo,
          fmt::Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::kDisabled),
                       log::LevelName(log::kFatal), log::LevelName(log::kDebug)));
  o.Int64("log-max-size", 50, "Max. size (in MB) for the log; zero to disable rotation");
  o.Int64("log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
  o.String("profiling", "",
           "Profile this program with the built-in runtime profiler, given as "
           "<type>/<interval> (e.g. cpu/30s)");
  o.Bool("fetch-config", true, "Fetch configuration from, and report it to, the API");
  o.String("lock-dir", "/var/lock/nimbrel",
           "Directory where this program will write its lock file");
  o.String("pid-dir", "/var/run", "Directory where this program will write its PID file");
  o.Bool("dry-run", false, "If enabled, writes to the API are muted");
  o.Bool("help-secret", false, "Print all configuration options");
  cfg.AddSensitive("api-token");
  // Like the registry's version and help requests, these end the process
  // and so are the command line's alone.
  cfg.CommandLineOnly({"license", "help-secret"});
}

// The struct holds its own copies, so merging the API's values into the registry later can't move
// the client to another URI or token.
StartOptions ReadStartOptions(const config::Config& cfg) {
  StartOptions a;
  a.host_id = cfg.GetUint64("host-id");
  a.api_uri = cfg.GetString("api-uri");
  a.api_token = cfg.GetString("api-token");
  a.dry_run = cfg.GetBool("dry-run");
  a.proxy_uri = cfg.GetString("proxy-uri");
  a.override_os_certs = cfg.GetBool("override-os-certs");
  a.skip_certs = cfg.GetBool("skip-certs");
  a.fetch_config = cfg.GetBool("fetch-config");
  // configInit tests help_secret before license, so with both given only the full help is printed.
  a.license = cfg.GetBool("license");
  a.help_secret = cfg.GetBool("help-secret");
  return a;
}

RunOptions ReadRunOptions(const config::Config& cfg) {
  RunOptions a;
  a.aggr_uri = cfg.GetList("aggr-uri");
  a.aggr_bin_proto = cfg.GetBool("aggr-bin-proto");
  a.log_dir = cfg.GetString("log-dir");
  a.log_type = cfg.GetString("log-type");
  a.log_level = cfg.GetInt64("log-level");
  a.log_max_size = cfg.GetInt64("log-max-size");
  a.log_max_backups = cfg.GetInt64("log-max-backups");
  a.profiling = cfg.GetString("profiling");
  // Reads the same option as StartOptions::fetch_config, but after the merge: if the merge turns
  // true into false, the configuration has been fetched yet is not reported back.
  a.report_config = cfg.GetBool("fetch-config");
  a.lock_dir = cfg.GetString("lock-dir");
  return a;
}

}  // namespace qv::docdbcontrol

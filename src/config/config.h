// The option registry: the one place where the agent's options are
// declared, assigned from their sources and reported.
//
// Sources, highest precedence first: the command line (or an argument list
// handed to Parse), bundle choices made there, the environment
// (EnvPrefix + "_" variables), bundle choices made there, the configuration
// files in list order, bundle choices made there, the parameter store, and
// finally values merged after start-up with SetMultipleWithSource (the API).
// A source only assigns options that no source of higher precedence has
// assigned; every assignment records its source tag. Requests for
// information that end the process (version, help and the application's
// own, see CommandLineOnly) are taken from the command line alone.
//
// Use, on the start-up task:
//   config::Config& cfg = config::Registry();
//   cfg.Name = "..."; cfg.Version = "..."; ...      // descriptive fields
//   cfg.Init();
//   cfg.Hide({"license", ...});
//   uint64_t* host_id = cfg.Options().Uint64("host-id", 0, "...");
//   cfg.AddSensitive("api-token");
//   if (Status s = cfg.Parse(); !s.ok()) ...        // may exit for --version/--help
//   cfg.SetMultipleWithSource("api", fetched);
//   CurrentOptions now = cfg.CurrentConfig();
//
// Not thread-safe: it is built and parsed before any other task starts and
// only read afterwards. Everything that touches the process (environment,
// command line, standard output, exit) goes through Process, replaceable
// for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/option_set.h"
#include "config/parameter_store.h"
#include "config/value.h"
#include "core/kit/status.h"

namespace qv::config {

// Source tags recorded for every assignment.
inline constexpr char kSourceCmdline[] = "cmdline";
inline constexpr char kSourceArgs[] = "args";
inline constexpr char kSourceEnviron[] = "environ";
inline constexpr char kSourceCfgfile[] = "cfgfile";
inline constexpr char kSourceAwsps[] = "awsps";
inline constexpr char kSourceApi[] = "api";

// Bounds on a configuration file, so that a huge or deeply nested file
// fails cleanly instead of exhausting memory or the stack.
inline constexpr size_t kMaxConfigFileBytes = 4 << 20;  // 4 MiB
inline constexpr int kMaxJsonDepth = 64;                // nested arrays/objects

// Bounds on reading the parameter store, so that a store whose paging never
// ends fails start-up with an error instead of holding it for ever. The
// store pages at most ten parameters at a time and no real prefix holds
// more than a few thousand. Per prefix: pages, parameters (absent entries
// included) and bytes of names, values and page tokens received; the time
// bounds the whole reading, every prefix.
inline constexpr int kMaxStorePages = 1000;
inline constexpr size_t kMaxStoreParameters = 10000;
inline constexpr size_t kMaxStoreBytes = 16 << 20;  // 16 MiB
inline constexpr std::chrono::minutes kMaxStoreReadTime{5};

// Option name to text.
using Table = std::map<std::string, std::string>;

// One entry of the current configuration.
struct CurrentOption {
  std::string Value;       // the current value rendered as text
  std::string Source;      // the source tag that assigned it, "" if none
  bool Sensitive = false;  // the name is in the registry's sensitive set
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// Why a source's entry is dropped when only the command line sets its option.
inline constexpr char kDroppedCommandLineOnly[] = "only the command line sets it";

// An entry that a source named but that assigned nothing, because no
// option has its name, the option rejected its text, or only the command
// line sets that option. The agent drops these without a word; a checker
// of the configuration shows them.
struct Dropped {
  std::string source;  // kSourceEnviron, kSourceCfgfile, kSourceAwsps, kSourceApi, ...
  std::string origin;  // the configuration file for kSourceCfgfile, else ""
  std::string name;    // the option name as the source gave it
  std::string text;    // the text it gave
  std::string why;     // "no such flag -x", the option's own error, or why it is not taken
};

// The registry's view of the process; tests replace any of these.
struct Process {
  // The environment as "NAME=value" entries (default: environ).
  std::function<std::vector<std::string>()> environ;
  // The arguments after the program name (default: /proc/self/cmdline).
  std::function<std::vector<std::string>()> command_line;
  // Where version, help and JSON descriptions go (default: std::cout).
  std::ostream* out = nullptr;
  // Ends the process after an informational request (default: flushes and
  // exits). When a test's replacement returns, Parse returns success at once.
  std::function<void(int code)> exit;
  // Makes the parameter-store client for Parse; nullptr when none can be
  // made (default: none).
  std::function<std::unique_ptr<ParameterStore>()> parameter_store;
  // The clock that times the parameter-store reading (default: steady).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // How long a configuration file that is a pipe (a FIFO, a process
  // substitution) may take to deliver the end of its data.
  std::chrono::milliseconds file_read_timeout{5000};
  // Told of every entry a source drops (default: none). The discovery pass
  // that runs before the real one tells nothing, so each drop comes once.
  std::function<void(const Dropped&)> dropped;
};

// The process-wide defaults of Process.
Process DefaultProcess();

class Config {
 public:
  Config();
  explicit Config(Process process);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Descriptive fields, filled by the application before Init.
  std::string Name;
  std::string Version;
  std::string Synopsis;
  std::string ConfigFile;            // comma-separated; bound to "config-file"
  std::string EnvPrefix;             // must not contain "="
  std::string ParameterStorePrefix;  // comma-separated; bound to "parameter-store-prefix"
  std::string BuildVersion;

  // Creates the option set and the registry's own options on the first
  // call; every call empties the bundle hits and the source records.
  void Init();
  // Leaves these options out of the help and the JSON description unless
  // all options are requested. Names never registered have no effect.
  void Hide(std::initializer_list<std::string_view> names);
  void Hide(const std::vector<std::string>& names);
  // Marks an option sensitive (after Init).
  void AddSensitive(std::string_view name) { sensitive_.insert(std::string(name)); }
  const std::set<std::string>& sensitive() const { return sensitive_; }
  const std::vector<std::string>& hidden() const { return hidden_; }

  // Options that only the command line (or the argument list handed to
  // Parse, with its bundle choices) assigns: the requests for information
  // that end the process. The environment, configuration files, the
  // parameter store and merged tables skip them like a name that is no
  // option, so that a shared or remote source can never stop every start
  // with a help text. Init marks the registry's own ("version",
  // "build-version", "help", "h", "help-json"); the application adds its
  // own after Init.
  void CommandLineOnly(std::initializer_list<std::string_view> names);
  bool IsCommandLineOnly(std::string_view name) const { return command_line_only_.count(name) > 0; }

  // Replaces the process command line (the arguments after the program
  // name) that Parse() reads; by default it comes from /proc/self/cmdline.
  void SetCommandLine(std::vector<std::string> args);
  // Replaces the maker of the parameter-store client that Parse() calls
  // when a prefix is configured (the registry itself knows no client).
  void SetParameterStoreFactory(std::function<std::unique_ptr<ParameterStore>()> make);

  // The option set; Init must have run.
  OptionSet& Options();
  const OptionSet& Options() const;

  // Parses every source in order of precedence. Without arguments the
  // process command line is parsed under "cmdline"; with a list, that list
  // under "args". Version and help requests, from that list alone, write
  // their text and end the process (exit code 0).
  Status Parse();
  Status Parse(const std::vector<std::string>& args);

  // Merges a table under `source` (the agent uses "api"): only options that
  // no source has assigned take the values; failures are dropped.
  void SetMultipleWithSource(std::string_view source, const Table& values);

  // Reports and help.
  CurrentOptions CurrentConfig() const;
  void Usage(bool all);
  void UsageJSON(bool all, bool indent);
  std::string MarshalJSON();

  // Typed reads of an option's current value. An unknown name or a
  // different kind is a programming error (std::logic_error).
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  int64_t GetInt64(std::string_view name) const;
  uint64_t GetUint64(std::string_view name) const;
  std::vector<std::string> GetList(std::string_view name) const;

  // Source records and bundle hits.
  const Table& sources() const { return sources_; }
  const std::map<std::string, Table>& bundles() const { return bundles_; }
  // Where within its source each option was assigned: the path of the
  // configuration file for "cfgfile", the parameter's full name for
  // "awsps". Options of other sources have no entry.
  const Table& origins() const { return origins_; }

  // The steps of Parse, open to tests.
  Status setMultiple(std::string_view source, const Table& values);
  Table Normalize(const std::vector<std::string>& environ) const;
  Status readFile(const std::string& path);
  Status readJsonBuffer(std::string_view bytes);
  Result<Table> readParameterStore(const std::string& prefixes);
  bool flagWasSet(std::string_view name) const;
  Table flattenFlagset() const;
  std::vector<std::string> changedOpts(const Table& snapshot) const;
  Status collectBundleHits(std::string_view tag, const std::vector<std::string>& args);

 private:
  Status parseList(std::string_view tag, const std::vector<std::string>& args);
  void collectHits(std::string_view tag, std::set<std::string>& seen);
  std::string usageText(bool all);
  std::string usageJSONText(bool all, bool indent);
  std::ostream& out();
  // The current value of the option `name` of value class V; `kind` names
  // V in the logic error for an option of another kind.
  template <class V>
  auto& typed(std::string_view name, const char* kind) const;

  // One configuration file as read from the system.
  struct FileRead {
    int open_errno = 0;       // the open failed with this error
    bool unreadable = false;  // opened, but reading failed: the file is skipped
    bool timed_out = false;   // a pipe did not deliver its end in time
    Status failure;           // too large
    std::string bytes;
  };
  // Reads `path` whole, or hands back what this Parse already read from it.
  FileRead loadFile(const std::string& path);
  void drop(std::string_view source, std::string_view name, std::string_view text, std::string why);

  Process process_;
  std::unique_ptr<OptionSet> options_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::set<std::string, std::less<>> command_line_only_;
  std::map<std::string, Table> bundles_;  // source tag -> option -> text
  Table sources_;                         // option -> source tag
  Table origins_;                         // option -> file or parameter name
  Table store_names_;         // option -> full parameter name, of the last store reading
  std::string reading_file_;  // the configuration file readJsonBuffer applies, "" if none
  std::unique_ptr<ParameterStore> ssm_client_;
  // While Parse runs: every configuration file read so far, by path. The
  // discovery pass and the real pass both read the list, and a pipe yields
  // its bytes only once.
  std::optional<std::map<std::string, FileRead>> file_cache_;

  // The registry's own option values.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;  // shared by "help" and "h"
  bool help_json_ = false;
};

// The process-wide registry, made on first use and never destroyed.
Config& Registry();

// A JSON value as the text an option receives from a configuration file.
// Exposed for tests.
std::string JsonNumberText(double v);

}  // namespace qv::config

/*
 * Tells whether qv-docdb-control would start with given arguments and environment, and why not,
 * without starting it. Run splits the arguments, lets the agent's own config::Config parse the
 * agent's share, and gathers what the sources dropped and what the checks found in one Report,
 * which is then written as text, as JSON or in the quiet form. Order matters: the network setup
 * precedes the API fetch, and the fetch precedes the log, lock and aggregator checks, because
 * fetched values are merged into the Config those checks read. A failed stage closes later ones
 * through go_on in Run, while the verdict comes from the Report's check lines alone.
 */
#include "qv-docdb-control-check/check.h"

#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <tuple>
#include <utility>

#include "apiclient/masking.h"
#include "apiclient/startup.h"
#include "awsps/client.h"
#include "awsps/probe.h"
#include "core/aggregator/client.h"
#include "core/codec/text.h"
#include "core/fmt/fmt.h"
#include "core/kit/sys.h"
#include "locking/lock.h"
#include "qv-docdb-control-check/nearest.h"
#include "qv-docdb-control-check/proc_locks.h"
#include "qv-docdb-control/agent_options.h"
#include "xnet/net.h"
#include "xnet/proxy/url.h"

// ProcessInputs reads this as ::environ. The qualifier matters to anyone moving that code: several
// functions here have a parameter named environ, a vector of strings that hides this pointer.
extern char** environ;

namespace qv::docdbcontrolcheck {
namespace {

using json = nlohmann::ordered_json;

// How much of a text that a source gave is repeated in the report: enough
// to recognise it, never a whole file's worth.
constexpr size_t kMaxEchoBytes = 64;
// The TCP connect to the API before the fetch: the agent allows 30 s, a
// check run by hand or before a start should not wait that long to say
// that nothing answers.
constexpr std::chrono::seconds kConnectTimeout{10};

constexpr char kUsage[] =
    "Usage: qv-docdb-control-check [--json] [--connect] [--quiet] [agent options...]\n"
    "\n"
    "Runs the option processing of qv-docdb-control on the given options and\n"
    "this environment, prints every option with its value and source, what the\n"
    "agent would ignore, and whether it would start. --connect also fetches the\n"
    "configuration from the API and reads the parameter store, as the agent does.\n"
    "--quiet prints only what the agent ignores, warnings and problems.\n"
    "Exit status: 0 the agent would start, 1 it would not, 2 usage error.\n";

// Only kProblem changes the verdict and the exit status. kWarning is for what the agent would live
// with or what the check could not find out; kInfo and kOk lines are left out by --quiet.
enum class Level { kOk, kInfo, kWarning, kProblem };

// The names go into the JSON report as they stand, and writeText pads them to a column of eight,
// so a name longer than eight characters would make its subtraction wrap around. The return after
// the switch serves a value outside the enumerators; a switch without a default lets the compiler
// point out an enumerator that was forgotten.
const char* levelName(Level l) {
  switch (l) {
    case Level::kOk:
      return "ok";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kProblem:
      return "problem";
  }
  return "?";
}

// source holds the config::kSource... constant, not the words shown to the user; describeSource
// makes those. An empty source means that nothing set the option and it has its default.
struct OptionLine {
  std::string name, value, source, origin;
};
// nearest is an option name to suggest and stays empty when there is none, in which case the
// writers leave the suggestion out. droppedHint in Run also searches by it, so it has to be the
// bare option name, without dashes.
struct IgnoredLine {
  std::string source, origin, name, problem, nearest;
};
struct CheckLine {
  std::string check;
  Level level;
  std::string message;
};

struct Report {
  std::vector<OptionLine> options;
  std::vector<IgnoredLine> ignored;
  std::vector<CheckLine> checks;
  void add(std::string check, Level level, std::string message) {
    checks.push_back({std::move(check), level, std::move(message)});
  }
  // One problem is enough, whichever check reported it, and a report without checks counts as a
  // start. A new check that must not influence the exit status therefore has to stay below
  // kProblem.
  bool wouldStart() const {
    for (const auto& c : checks) {
      if (c.level == Level::kProblem) return false;
    }
    return true;
  }
};

// The checker's own yes/no options read their values as the agent's do.
bool parseBool(std::string_view v, bool& out) {
  // On a value that does not parse, out keeps what it held; SplitArgs turns the false result into
  // a usage error.
  auto b = config::ParseBool(v);
  if (b.ok()) out = *b;
  return b.ok();
}

// A piece of outside text, cut and quoted for a report line.
std::string echo(std::string_view text) {
  // The dots stand outside the quotes, so they cannot be taken for part of the text: 100 bytes
  // come out as the first 64 in quotes followed by the dots, while 64 bytes come out whole.
  if (text.size() <= kMaxEchoBytes) return fmt::Quote(text);
  return fmt::Quote(text.substr(0, kMaxEchoBytes)) + "...";
}

bool isSecretName(const config::Config& cfg, std::string_view name) {
  // A name is secret when the configuration lists it as sensitive or when it begins with the seven
  // characters "secret-". addDropped asks this before it repeats a rejected value, so a secret
  // option that both tests miss would have its value printed in the report.
  return cfg.sensitive().count(std::string(name)) > 0 ||
         (name.size() >= 7 && name.compare(0, 7, "secret-") == 0);
}

std::vector<std::string> optionNames(const config::Config& cfg) {
  std::vector<std::string> names;
  cfg.Options().VisitAll([&](const config::Option& o) { names.push_back(o.name); });
  return names;
}

std::string userName() {
  // The effective user, to match the AT_EACCESS tests in the checks, which also judge by effective
  // IDs. A uid without a passwd entry, common in containers, is shown as the number alone.
  const uid_t uid = ::geteuid();
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr) {
    return std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

std::string errnoText(int err) { return kit::ErrnoText(err); }

// The variable that gave `option` its value: the last entry that names it,
// as the agent's reading of the environment lets the later entry win.
std::string variableFor(const config::Config& cfg, const std::vector<std::string>& environ,
                        const std::string& option) {
  // Each entry goes through Normalize by itself, so that a hit can be traced back to the variable
  // as it was spelled. The loop does not stop at the first hit, because a later entry overwrites
  // an earlier one; the result is empty when no entry names the option.
  std::string found;
  for (const std::string& e : environ) {
    const config::Table t = cfg.Normalize({e});
    if (t.count(option) > 0) found = e.substr(0, e.find('='));
  }
  return found;
}

// How a report names a source: "command line", "environment QV_HOST_ID",
// "file /etc/x.conf", "store /p/log-level", "API", "default".
std::string describeSource(const std::string& source, const std::string& origin) {
  if (source.empty()) return "default";
  // A source that is none of the known constants is shown under its own name instead of being
  // dropped, so a new kind of source still gives a readable line.
  std::string s = source == config::kSourceCmdline   ? "command line"
                  : source == config::kSourceEnviron ? "environment"
                  : source == config::kSourceCfgfile ? "file"
                  : source == config::kSourceAwsps   ? "store"
                  : source == config::kSourceApi     ? "API"
                                                     : source;
  if (!origin.empty()) s += " " + origin;
  return s;
}

// The source and its origin for one option, as the report shows them.
std::pair<std::string, std::string> sourceOf(const config::Config& cfg,
                                             const std::vector<std::string>& environ,
                                             const std::string& name) {
  auto it = cfg.sources().find(name);
  // No recorded source means the default, given as two empty strings. For the environment the
  // origin is worked out again by variableFor rather than taken from origins(); for other sources
  // a missing origin is left empty.
  if (it == cfg.sources().end()) return {"", ""};
  if (it->second == config::kSourceEnviron) return {it->second, variableFor(cfg, environ, name)};
  auto o = cfg.origins().find(name);
  return {it->second, o == cfg.origins().end() ? std::string() : o->second};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // An empty search text would be found at every position, and equal texts need no work. The
  // search resumes behind the inserted text, so a replacement that contains the search text is not
  // replaced again without end.
  if (from.empty() || from == to) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// ---- option processing --------------------------------------------------

struct Parsed {
  Status status;
  bool store_read = false;     // the parameter store was asked (--connect)
  bool store_skipped = false;  // a prefix was set but the store was left alone
};

// The store's stand-in when the check does not reach out: no parameter.
class NoStore final : public config::ParameterStore {
 public:
  // The flag is set when the store is asked for parameters, not when this object is made. It is
  // held by reference, so the Parsed it belongs to must outlive the Config that owns this store;
  // Run declares the two in that order.
  explicit NoStore(bool& skipped) : skipped_(skipped) {}
  Result<std::optional<Page>> GetParametersByPath(const std::string&, const std::string&) override {
    skipped_ = true;
    return std::optional<Page>(Page{});
  }

 private:
  bool& skipped_;
};

void addDropped(const config::Config& cfg, const std::vector<std::string>& environ,
                const config::Dropped& d, Report& r) {
  IgnoredLine l;
  // Turns one value the agent dropped into a report line. Two kinds of source need another origin
  // than the one recorded: the environment gets the variable's own spelling, the parameter store
  // the word "parameter" with the name.
  l.source = d.source;
  l.origin = d.origin;
  l.name = d.name;
  if (d.source == config::kSourceEnviron) l.origin = variableFor(cfg, environ, d.name);
  if (d.source == config::kSourceAwsps) l.origin = "parameter " + d.name;
  // The reason comes as text, so the case is chosen by how it begins; rfind with position 0 looks
  // at the start only. If the wording in the configuration code changes, an unknown name falls
  // through to the "invalid value" line and loses its suggestion.
  if (d.why.rfind("no such flag", 0) == 0) {
    l.problem = "names no option";
    if (auto n = NearestName(d.name, optionNames(cfg))) l.nearest = *n;
  } else if (d.why == config::kDroppedCommandLineOnly) {
    l.problem = "only the command line sets --" + d.name;
  } else {
    // Masking and redaction come before echo cuts the text. Cutting first could leave half of a
    // URL, in which a password might no longer be recognised as one. A secret option's value is
    // replaced whole, since even its first 64 bytes would give it away.
    const std::string shown =
        isSecretName(cfg, d.name)
            ? std::string(apiclient::kSecretMask)
            : codec::RedactUrlPassword(d.text, codec::UrlScheme::kValidScheme);
    l.problem = "invalid value " + echo(shown) + " for flag -" + d.name + ": " + d.why;
  }
  r.ignored.push_back(std::move(l));
}

// Variables whose prefix is not written as the agent reads it ("qv_",
// "Qv_"): the agent passes over them as it does over any other variable.
void addMiswrittenPrefixes(const config::Config& cfg, const std::vector<std::string>& environ,
                           Report& r) {
  const std::string prefix = cfg.EnvPrefix + "_";
  for (const std::string& e : environ) {
    // Entries no longer than the prefix and entries with the right prefix are passed over; what is
    // left must match the prefix when case is ignored. The prefix holds no '=' as long as
    // EnvPrefix has none, so var is at least as long as the prefix, which the loop below that
    // writes into upper relies on.
    if (e.size() <= prefix.size() || e.compare(0, prefix.size(), prefix) == 0) continue;
    if (::strncasecmp(e.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
    const std::string var = e.substr(0, e.find('='));
    IgnoredLine l;
    l.source = config::kSourceEnviron;
    l.origin = var;
    l.name = var;
    l.problem = "not read: the prefix must be written " + prefix;
    // Asks what the variable would have meant if written properly. With the prefix "QV_",
    // "qv_HOST_ID=7" is looked up as "QV_HOST_ID=". The value is left out, as only the name
    // matters, and nothing is set in cfg. A suggestion is made only when the result is a declared
    // option.
    std::string upper = var;
    for (size_t i = 0; i < prefix.size(); ++i) upper[i] = prefix[i];
    const config::Table t = cfg.Normalize({upper + "="});
    if (!t.empty() && cfg.Options().Lookup(t.begin()->first) != nullptr) {
      l.nearest = t.begin()->first;
    }
    r.ignored.push_back(std::move(l));
  }
}

// ---- checks ---------------------------------------------------------------

void checkLog(const config::Config& cfg, Report& r) {
  // Follows the log options to the file the agent would open and tests permissions only: no file
  // is created or opened for it. Types other than stderr, syslog and file are a problem, the empty
  // one included.
  const std::string type = cfg.GetString("log-type");
  if (type == "stderr" || type == "syslog") {
    r.add("log", Level::kOk, "log to " + type);
    return;
  }
  if (type != "file") {
    r.add("log", Level::kProblem, "illegal value for --log-type:" + type);
    return;
  }
  std::string dir = cfg.GetString("log-dir");
  // Builds the path with exactly one slash added where it is needed: "/var/log" and "/var/log/"
  // both lead to a file directly in /var/log, and an empty log-dir leads to one in the working
  // directory.
  const std::string path = (dir.empty() ? std::string(".") : dir) +
                           (dir.empty() || dir.back() != '/' ? "/" : "") + docdbcontrol::kName +
                           ".log";
  struct stat st {};
  // For a file that exists its own write permission decides, and the directory is not looked at:
  // appending to a file needs no right to create one. The directory checks further down are for a
  // file still to be made.
  if (::stat(path.c_str(), &st) == 0) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      r.add("log", Level::kProblem,
            "log file " + path + " is not writable by " + userName() + ": " + errnoText(errno));
    } else {
      r.add("log", Level::kOk, "log file " + path + " is writable");
    }
    return;
  }
  // stat fails on an empty path, so the working directory has to be named here, as was done for
  // the path above.
  if (dir.empty()) dir = ".";
  if (::stat(dir.c_str(), &st) != 0) {
    r.add("log", Level::kProblem,
          "log directory " + dir + ": " + errnoText(errno) +
              " (the agent does not make it; the packages make /var/log/nimbrel)");
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.add("log", Level::kProblem, "log directory " + dir + " is not a directory");
    return;
  }
  // Creating a file takes both write and search permission on its directory; write permission
  // alone is not enough.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    r.add("log", Level::kProblem,
          "log directory " + dir + " is not writable by " + userName() + ": " + errnoText(errno));
    return;
  }
  r.add("log", Level::kOk, "log file " + path + " can be created");
}

void checkLock(const config::Config& cfg, const Inputs& in, Report& r) {
  // The variable is read through in.getenv, which gives an empty string for an unset one, so a
  // variable that is set but empty counts as unset. The check ends here for a supervisor child,
  // whatever state the lock is in.
  if (!in.getenv("__QV_SUPERVISOR").empty()) {
    r.add("lock", Level::kInfo, "__QV_SUPERVISOR is set: a supervisor child takes no lock");
    return;
  }
  // From here the cases run from the outside in: length of the directory's name, directory
  // missing, directory not a directory, lock file missing, lock file unreadable, and last who
  // holds it. Each case returns, so later ones can rely on what earlier ones ruled out. The lock
  // itself is never taken, only looked up.
  const std::string dir = cfg.GetString("lock-dir");
  const std::string path =
      dir + "/" + docdbcontrol::kName + "_" + std::to_string(cfg.GetUint64("host-id"));
  if (dir.size() > locking::kMaxLockDirBytes) {
    r.add("lock", Level::kProblem, "lock directory longer than the system opens");
    return;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    // The agent makes the directory and its parents: the nearest existing
    // one must let this user make the rest.
    std::string up = dir;
    // Cuts one component at a time until something exists: "/run/a/b" goes to "/run/a", then to
    // "/run". Cutting "/a" leaves nothing, which stands for the root, and a name without a slash
    // leads to the working directory. After the loop st describes the directory found, which the
    // test below uses.
    while (!up.empty() && ::stat(up.c_str(), &st) != 0) {
      const size_t slash = up.find_last_of('/');
      up = slash == std::string::npos ? std::string(".") : up.substr(0, slash);
      if (up.empty()) up = "/";
    }
    if (!S_ISDIR(st.st_mode) || ::faccessat(AT_FDCWD, up.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      r.add("lock", Level::kProblem,
            "error creating locking directory (" + dir + "): " + up + " is not writable by " +
                userName());
    } else {
      r.add("lock", Level::kOk, "lock directory " + dir + " will be made; the lock is free");
    }
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    r.add("lock", Level::kProblem,
          "error creating locking directory (" + dir + "): mkdir " + dir + ": not a directory");
    return;
  }
  // Refills st, which held the directory until now. The lookup of holders below needs the device
  // and inode of the lock file; with the directory's numbers it would search for a lock on
  // something else.
  if (::stat(path.c_str(), &st) != 0) {
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      r.add("lock", Level::kProblem,
            "lock file " + path + " cannot be made: " + dir + " is not writable by " + userName() +
                " (the agent would exit 5, \"another instance appears to be running\")");
    } else {
      r.add("lock", Level::kOk, "lock file " + path + " will be made; the lock is free");
    }
    return;
  }
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
    r.add("lock", Level::kProblem,
          "open " + path + ": " + errnoText(errno) + " for " + userName() +
              " (the agent would exit 5, \"another instance appears to be running\")");
    return;
  }
  auto holders = ReadFlockHolders(in.proc_locks, st.st_dev, st.st_ino);
  // Not being able to read the lock table says nothing about the lock, so this is a warning and
  // leaves the verdict alone. A file with holders is a problem, and the message names the first of
  // them.
  if (!holders.ok()) {
    r.add("lock", Level::kWarning,
          "cannot tell whether the lock " + path + " is free: " + holders.status().message());
    return;
  }
  if (!holders->empty()) {
    r.add("lock", Level::kProblem,
          "lock " + path + " is held by process " + std::to_string(holders->front()) +
              ": another instance appears to be running (the agent would exit 5)");
    return;
  }
  r.add("lock", Level::kOk, "lock " + path + " is free");
}

// Connects to the Unix socket at `path` and closes again without a byte.
// Non-blocking, so that an aggregator whose queue of connections is full
// answers at once (EAGAIN) instead of holding the check until it accepts.
Status connectUnix(const std::string& path, int& err) {
  // err carries the errno of a failed socket or connect call for the caller to act on. It stays 0
  // when the address cannot be built from the path, a failure that has only its message.
  err = 0;
  Result<kit::UnixAddress> sa = kit::MakeUnixAddress(path);
  if (!sa.ok()) return sa.status().Wrap("connect");
  kit::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    err = errno;
    return kit::ErrnoError("socket", err);
  }
  if (kit::RetryOnEintr([&] { return ::connect(fd.get(), sa->get(), sa->len); }) != 0) {
    err = errno;
    if (err == EAGAIN) return kit::Error("connect: the aggregator accepts no more connections");
    return kit::Error(std::string("connect: ") + std::strerror(err));
  }
  return Status::Ok();
}

void checkAggregators(const config::Config& cfg, Report& r) {
  const std::vector<std::string> uris = cfg.GetList("aggr-uri");
  bool any = false;
  // Lines are held back until every URI has been tried, because the weight of a failure depends on
  // the others. One usable URI out of two leaves a warning and the agent starts; with none usable
  // the same warnings become problems.
  std::vector<CheckLine> lines;
  for (const std::string& uri : uris) {
    auto c = aggregator::NewClient("auto", uri);
    if (!c.ok()) {
      lines.push_back({"aggregator", Level::kWarning,
                       "aggregator URI " + uri + " unusable: " + c.status().message()});
      continue;
    }
    if ((*c)->IsPacketOriented()) {
      // An empty datagram would reach the aggregator: a check sends none.
      (void)(*c)->Close();
      lines.push_back({"aggregator", Level::kOk,
                       "aggregator URI " + uri + ": UDP, resolved (a datagram socket cannot " +
                           "tell whether anyone listens)"});
      any = true;
      continue;
    }
    // A Unix socket: only a connect, no byte written.
    (void)(*c)->Close();
    int err = 0;
    const Status connected = connectUnix(uri, err);
    if (connected.ok()) {
      lines.push_back({"aggregator", Level::kOk, "aggregator URI " + uri + ": connectable"});
      any = true;
      continue;
    }
    std::string why = connected.message();
    // Connecting to a Unix socket takes write permission on it and search permission on the
    // directories before it, so this one error gets advice about the group.
    if (err == EACCES) {
      why += "; give the agent's service the socket's group (SupplementaryGroups=)";
    }
    lines.push_back({"aggregator", Level::kWarning,
                     "aggregator URI " + uri + " unusable for " + userName() + ": " + why});
  }
  for (auto& l : lines) {
    if (!any && l.level == Level::kWarning) l.level = Level::kProblem;
    r.checks.push_back(std::move(l));
  }
  // Covers an empty aggr-uri list too, where there is no line to raise and the report would
  // otherwise show no fault.
  if (!any) r.add("aggregator", Level::kProblem, "No valid aggregator URIs");
}

// ---- reaching out ---------------------------------------------------------

std::string defaultPort(const std::string& scheme) { return scheme == "https" ? "443" : "80"; }

// One line for a failed configuration fetch: what happened and the
// likely fix.
std::string explainFetch(const Status& s, const proxy::Url& u, const std::string& url,
                         const std::string& shown_url, const config::Config& cfg,
                         const std::vector<std::string>& environ) {
  // The transport's texts carry the URL as requested: shown without a
  // password, like every URL here.
  std::string m = s.message();
  // Done before anything is matched or quoted, since several branches below put m into their
  // answer. The replacement works on the exact request URL, so url must be the same string that
  // the fetch used.
  replaceAll(m, url, shown_url);
  const std::string port = u.Port().empty() ? defaultPort(u.scheme) : u.Port();
  const auto [source, origin] = sourceOf(cfg, environ, "api-token");
  const std::string token_source = describeSource(source, origin);
  // The first match wins, so the order is part of the logic: 401, 403 and 404 must come before the
  // bare "HTTP Status Code: ", which matches them as well. The tests read message texts, and a
  // changed wording in the transport does not fail; it falls through to a later, vaguer answer.
  if (m.find("HTTP Status Code: 401") != std::string::npos ||
      m.find("HTTP Status Code: 403") != std::string::npos) {
    // 18 is the length of "HTTP Status Code: ", so the three characters behind it are the code:
    // "HTTP Status Code: 403" gives "403". The branch for other codes uses the same offset but
    // keeps the whole rest of the message.
    return "the API refused the token (" + m.substr(m.find("HTTP Status Code: ") + 18, 3) +
           ") at " + shown_url + ": check api-token (set by " + token_source + ")";
  }
  if (m.find("HTTP Status Code: 404") != std::string::npos) {
    return "the API has no configuration at " + shown_url +
           " (404): wrong API path; api-uri should end in /api";
  }
  if (m.find("HTTP Status Code: ") != std::string::npos) {
    return "the API answered " + m.substr(m.find("HTTP Status Code: ") + 18) + " at " + shown_url;
  }
  if (m.find("does not follow HTTP redirects") != std::string::npos) {
    return "the API redirects " + shown_url +
           " elsewhere and the agent does not follow: check the scheme and path of api-uri";
  }
  if (m.find("certificate") != std::string::npos) {
    const bool embedded = cfg.GetBool("override-os-certs");
    return "the API's certificate at " + u.Hostname() + ":" + port + " is not trusted (" + m +
           "): the agent trusts " +
           (embedded ? std::string("only its built-in roots (--override-os-certs); leave that "
                                   "off to trust the system's roots")
                     : std::string("the system's roots (SSL_CERT_FILE or SSL_CERT_DIR move "
                                   "them; --override-os-certs trusts the built-in ones)")) +
           "; --skip-certs turns verification off (unsafe)";
  }
  // The scheme is part of the test here and in the next branch. Words such as "reset" or "invalid"
  // are too common to mean much by themselves; they point to a wrong scheme only when the request
  // was sent as plain HTTP.
  if (u.scheme == "https" && (m.find("wrong version number") != std::string::npos ||
                              m.find("packet length too long") != std::string::npos ||
                              m.find("record layer failure") != std::string::npos ||
                              m.find("http request") != std::string::npos)) {
    return "the server at " + u.Hostname() + ":" + port + " does not speak TLS (" + m +
           "): wrong scheme for the port, try http:// or the server's TLS port";
  }
  if (u.scheme == "http" &&
      (m.find("reset") != std::string::npos || m.find("malformed") != std::string::npos ||
       m.find("bad answer") != std::string::npos || m.find("end of stream") != std::string::npos ||
       m.find("short read") != std::string::npos || m.find("EOF") != std::string::npos ||
       m.find("invalid") != std::string::npos)) {
    return "the server at " + u.Hostname() + ":" + port + " broke off a plain HTTP request (" + m +
           "): wrong scheme for the port, it probably speaks HTTPS: try https://";
  }
  if (m.find("refused") != std::string::npos) {
    return "nothing accepts connections at " + u.Hostname() + ":" + port + " (" + m +
           "): check the host and port of api-uri";
  }
  if (m.find("timed out") != std::string::npos || m.find("timeout") != std::string::npos ||
      m.find("deadline") != std::string::npos) {
    return "the API at " + u.Hostname() + ":" + port + " did not answer in time (" + m +
           "): a firewall or the proxy settings";
  }
  if (m.find("JSON") != std::string::npos || m.find("json") != std::string::npos ||
      m.find("parse") != std::string::npos) {
    return "the answer of " + shown_url + " is not the API's configuration (" + m +
           "): api-uri names something else";
  }
  return "configuration fetch from " + shown_url + " failed: " + m;
}

void describeRoute(const std::string& url, Report& r) {
  auto route = xnet::RouteFor(url);
  // A route that cannot be worked out adds no line; connectApi then goes on to the fetch, whose
  // own failure is reported.
  if (!route.ok()) return;
  switch (route->kind) {
    case xnet::Route::kDirect:
      r.add("api", Level::kInfo, "the API is reached directly (no proxy)");
      break;
    case xnet::Route::kHttpProxy:
      r.add("api", Level::kInfo, "the API is reached through the HTTP proxy " + route->proxy);
      break;
    case xnet::Route::kDialer:
      r.add("api", Level::kInfo, "the API is reached through a SOCKS5 proxy");
      break;
  }
}

// Resolves and connects like the agent's direct dial, so that a failure
// names the step; true when the fetch is worth trying.
bool preflight(const proxy::Url& u, Level fail, Report& r) {
  const std::string host = u.Hostname();
  const std::string port = u.Port().empty() ? defaultPort(u.scheme) : u.Port();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Resolving is a step of its own so that a bad host name and a closed port give different lines.
  // The addresses are freed unused: Dial below gets the host name again, not the result of this
  // call.
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    r.add("api", fail,
          "the API host " + host + " does not resolve (" + ::gai_strerror(rc) +
              "): check the host of api-uri and the resolver");
    return false;
  }
  ::freeaddrinfo(res);
  // An IPv6 address contains colons itself and needs brackets to set off the port: "::1" with port
  // 443 becomes "[::1]:443", while a name gives "host:443".
  const std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto conn = xnet::Dial(nullptr, "tcp", address, kConnectTimeout, xnet::ReadWriteTimeout());
  if (!conn.ok()) {
    r.add("api", fail,
          "cannot connect to the API at " + address + " (" + conn.status().message() +
              "): nothing listens there or a firewall drops it; check the port of api-uri");
    return false;
  }
  r.add("api", Level::kOk, "connected to " + address);
  return true;
}

void connectApi(config::Config& cfg, const std::vector<std::string>& environ, Report& r) {
  const std::string base = cfg.GetString("api-uri");
  const uint64_t host_id = cfg.GetUint64("host-id");
  const std::string token = cfg.GetString("api-token");
  const bool fetch = cfg.GetBool("fetch-config");
  // A failure counts as a problem only if the agent would make this request at start. With
  // fetch-config off the same failure is a warning, and the agent is still said to start.
  const Level fail = fetch ? Level::kProblem : Level::kWarning;
  const std::string url =
      base + "/v2/hosts/" + std::to_string(host_id) + "/agents/" + docdbcontrol::kName + "/config";
  const std::string shown = codec::RedactUrlPassword(url, codec::UrlScheme::kAnyScheme);
  auto u = proxy::ParseUrl(base);
  if (!u.ok() || u->host.empty() || (u->scheme != "http" && u->scheme != "https")) {
    r.add("api", fail,
          "api-uri " + echo(codec::RedactUrlPassword(base, codec::UrlScheme::kAnyScheme)) +
              " is not an http:// or https:// URL" +
              (u.ok() ? std::string() : ": " + u.status().message()));
    return;
  }
  if (!fetch) {
    r.add("api", Level::kInfo,
          "fetch-config is off: the agent fetches nothing at start; checking the token anyway");
  }
  describeRoute(url, r);
  auto route = xnet::RouteFor(url);
  // Only a direct route is tried beforehand. Behind a proxy this host need not be able to resolve
  // or reach the API itself, and a failed preflight would then report a fault that the agent does
  // not have.
  if (route.ok() && route->kind == xnet::Route::kDirect && !preflight(*u, fail, r)) return;
  auto client = apiclient::StartClient(base, token, cfg.GetBool("dry-run"));
  auto got = apiclient::FetchConfig(*client, host_id, docdbcontrol::kName);
  if (!got.ok()) {
    r.add("api", fail, explainFetch(got.status(), *u, url, shown, cfg, environ));
    return;
  }
  r.add("api", Level::kOk,
        "configuration fetched from " + shown + ": " + std::to_string(got->size()) + " values");
  // The agent merges the values before it reads the log, lock and
  // aggregator options, which they may still change.
  if (fetch) cfg.SetMultipleWithSource(config::kSourceApi, *got);
}

void connectStore(const config::Config& cfg, const Inputs& in, Report& r) {
  // Without a prefix the agent has no store to read, so missing credentials or a missing region
  // are no fault and nothing is reported.
  if (cfg.ParameterStorePrefix.empty()) return;
  awsps::Settings s;
  s.getenv = [&in](const std::string& name) { return in.getenv(name); };
  // A bad CA bundle ends the check, whereas region and credentials are judged independently, so a
  // setup that lacks both shows both lines in one run. The probe looks up its variables through
  // in.getenv, like the rest of the check.
  const awsps::Probe p = awsps::ProbeStore(s);
  if (!p.ca_bundle.ok()) {
    r.add("store", Level::kProblem, p.ca_bundle.message());
    return;
  }
  if (p.region.empty()) {
    r.add("store", Level::kProblem,
          "no region for the parameter store: " + p.region_failure.message() +
              " (set AWS_REGION or region in the profile)");
  } else {
    r.add("store", Level::kOk, "region " + p.region + ", endpoint " + p.endpoint);
  }
  if (p.credentials.empty()) {
    r.add("store", Level::kProblem,
          "no credentials for the parameter store: " + p.credentials_failure.message());
  } else {
    r.add("store", Level::kOk, "credentials from " + p.credentials);
  }
}

// ---- output ---------------------------------------------------------------

std::string sourceText(const OptionLine& o) { return describeSource(o.source, o.origin); }

// --quiet: what needs a look, and nothing at all when nothing does, so
// that a unit's journal holds one line per fault on each start.
void writeQuiet(const Report& r, std::ostream& out) {
  for (const auto& i : r.ignored) {
    out << "ignored: " << (i.origin.empty() ? i.source + " " + i.name : i.origin) << ": "
        << i.problem;
    if (!i.nearest.empty()) out << " (did you mean " << i.nearest << "?)";
    out << "\n";
  }
  for (const auto& c : r.checks) {
    if (c.level == Level::kWarning || c.level == Level::kProblem) {
      out << levelName(c.level) << ": " << c.check << ": " << c.message << "\n";
    }
  }
  if (!r.wouldStart()) out << "The agent would not start.\n";
}

void writeText(const Report& r, const Parsed& p, std::ostream& out) {
  if (!p.status.ok()) {
    out << "Option processing of " << docdbcontrol::kName << " " << docdbcontrol::kVersion
        << " fails.\n";
  } else {
    out << "Options of " << docdbcontrol::kName << " " << docdbcontrol::kVersion << ":\n";
  }
  // The longest name sets the column: each name is padded to that width and two more blanks, so a
  // name of 4 beside one of 10 gets 8. width is never below a name's size, which keeps the
  // unsigned subtraction from wrapping.
  size_t width = 0;
  for (const auto& o : r.options) width = std::max(width, o.name.size());
  for (const auto& o : r.options) {
    out << "  " << o.name << std::string(width - o.name.size() + 2, ' ') << fmt::Quote(o.value)
        << "  (" << sourceText(o) << ")\n";
  }
  out << "\nIgnored by the agent without a word:\n";
  if (r.ignored.empty()) out << "  nothing\n";
  for (const auto& i : r.ignored) {
    std::string where = i.source == config::kSourceEnviron ? "variable " + i.origin
                        : i.source == config::kSourceCfgfile
                            ? "file " + i.origin + ", key " + fmt::Quote(i.name)
                        : i.source == config::kSourceAwsps ? "store " + i.origin
                        : i.source == config::kSourceApi   ? "API value " + fmt::Quote(i.name)
                                                           : i.source + " " + i.name;
    out << "  " << where << ": " << i.problem;
    if (!i.nearest.empty()) out << " (did you mean " << i.nearest << "?)";
    out << "\n";
  }
  if (p.store_skipped) {
    out << "  (the parameter store was not read: --connect reads it)\n";
  }
  out << "\nChecks:\n";
  for (const auto& c : r.checks) {
    // Pads the level to eight characters: "ok" gets six blanks, "warning" and "problem" one.
    out << "  " << levelName(c.level) << std::string(8 - std::strlen(levelName(c.level)), ' ')
        << c.check << ": " << c.message << "\n";
  }
  out << "\n" << (r.wouldStart() ? "The agent would start.\n" : "The agent would not start.\n");
}

void writeJson(const Report& r, const Parsed& p, std::ostream& out) {
  // The keys come out in the order they are set here, as json is the ordered variant. origin and
  // nearest are left out when empty, so a reader has to treat them as optional.
  json j;
  j["program"] = docdbcontrol::kName;
  j["version"] = docdbcontrol::kVersion;
  j["would_start"] = r.wouldStart();
  json opts = json::array();
  for (const auto& o : r.options) {
    json e{
        {"name", o.name}, {"value", o.value}, {"source", o.source.empty() ? "default" : o.source}};
    if (!o.origin.empty()) e["origin"] = o.origin;
    opts.push_back(std::move(e));
  }
  j["options"] = std::move(opts);
  json ign = json::array();
  for (const auto& i : r.ignored) {
    json e{{"source", i.source}, {"name", i.name}, {"problem", i.problem}};
    if (!i.origin.empty()) e["origin"] = i.origin;
    if (!i.nearest.empty()) e["nearest"] = i.nearest;
    ign.push_back(std::move(e));
  }
  j["ignored"] = std::move(ign);
  j["store_read"] = p.store_read;
  json checks = json::array();
  for (const auto& c : r.checks) {
    checks.push_back({{"check", c.check}, {"level", levelName(c.level)}, {"message", c.message}});
  }
  j["checks"] = std::move(checks);
  // Arguments and variables may hold bytes that are not UTF-8, on which dump throws by default.
  // The replace handler puts the replacement character in their place, so the report is still
  // written.
  out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

// Takes the checker's own options out and passes the rest on in their order. It needs the agent's
// declared options to know which of them take a value, so they must be declared before the call.
Args SplitArgs(const std::vector<std::string>& args, const config::OptionSet& agent_options) {
  Args a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is no option ends the splitting, and it goes to the agent with all
    // that follows. A "--" is handed on as well, and a "--json" behind it is no longer the
    // checker's.
    if (arg == "--" || arg.size() < 2 || arg[0] != '-') {
      a.agent_args.insert(a.agent_args.end(), args.begin() + static_cast<long>(i), args.end());
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    bool* own = name == "json"      ? &a.json
                : name == "connect" ? &a.connect
                : name == "quiet"   ? &a.quiet
                                    : nullptr;
    if (own != nullptr) {
      if (value && !parseBool(*value, *own)) {
        a.usage_error = "invalid boolean value " + fmt::Quote(*value) + " for --" + name;
        return a;
      }
      if (!value) *own = true;
      continue;
    }
    if (name == "help" || name == "h") {
      a.help = true;
      continue;
    }
    a.agent_args.push_back(arg);
    const config::Option* o = agent_options.Lookup(name);
    // An agent option that takes a value and has no "=" owns the next argument, whatever it looks
    // like: in "--lock-dir --json" the second word is the directory's name, not a request for
    // JSON. For an unknown option nothing is known about a value, so the next argument is judged
    // by itself.
    if (o != nullptr && !o->value->IsBoolFlag() && !value && i + 1 < args.size()) {
      a.agent_args.push_back(args[++i]);
    }
  }
  return a;
}

int Run(const Inputs& in, std::ostream& out, std::ostream& err) {
  Report report;
  Parsed parsed;
  std::vector<config::Dropped> dropped;
  // What the agent would print before it exits on a request for
  // information; the check reports the request instead.
  std::ostringstream informational;

  config::Process proc;
  proc.environ = [&in] { return in.environ; };
  proc.out = &informational;
  proc.exit = [](int) {};
  proc.dropped = [&dropped](const config::Dropped& d) { dropped.push_back(d); };
  config::Config cfg(std::move(proc));
  docdbcontrol::SetIdentity(cfg);
  cfg.Init();
  cfg.Hide(docdbcontrol::HiddenOptions());
  docdbcontrol::DeclareAgentOptions(cfg);

  // A usage error is answered before a request for help, so a bad value for one of the checker's
  // options yields status 2 even when --help is given too.
  const Args args = SplitArgs(in.args, cfg.Options());
  if (!args.usage_error.empty()) {
    err << "qv-docdb-control-check: " << args.usage_error << "\n" << kUsage;
    return kExitUsage;
  }
  if (args.help) {
    out << kUsage;
    return kExitWouldStart;
  }
  cfg.SetCommandLine(args.agent_args);
  if (args.connect) {
    // store_read is set when the configuration asks for a store, so it tells whether the store
    // came into play and not merely that --connect was given. The factory has to be in place
    // before Parse.
    cfg.SetParameterStoreFactory([&parsed] {
      parsed.store_read = true;
      return awsps::NewClient();
    });
  } else {
    cfg.SetParameterStoreFactory([&parsed]() -> std::unique_ptr<config::ParameterStore> {
      return std::make_unique<NoStore>(parsed.store_skipped);
    });
  }

  parsed.status = cfg.Parse();
  bool go_on = parsed.status.ok();
  // What the sources dropped, so far; the API's values come later.
  size_t told = 0;
  auto tellDropped = [&] {
    for (; told < dropped.size(); ++told) addDropped(cfg, in.environ, dropped[told], report);
  };
  tellDropped();
  addMiswrittenPrefixes(cfg, in.environ, report);
  // A required option that a source named but the agent dropped: the
  // reason it is missing is in the list of what was ignored.
  auto droppedHint = [&report](const std::string& option) {
    // Looks at the suggestion as well as the name: a misspelled option or a miswritten prefix is
    // listed under the wrong name, and only nearest leads to the option that is missing. It
    // depends on the two calls above having filled report.ignored.
    for (const IgnoredLine& i : report.ignored) {
      if (i.name == option || i.nearest == option) {
        return std::string("; ") + (i.origin.empty() ? i.source : i.origin) +
               " was ignored: " + i.problem;
      }
    }
    return std::string();
  };
  if (!parsed.status.ok()) {
    report.add("options", Level::kProblem,
               "option processing fails: " + parsed.status.message() + " (the agent exits 1)");
  }
  for (const char* info :
       {"version", "build-version", "help", "help-json", "help-secret", "license"}) {
    // Since proc.exit does nothing, Parse may come back even though the agent would have printed
    // something and left. The first such option found closes the later stages, so only one is
    // reported, and none after a failed Parse.
    if (go_on && cfg.GetBool(info)) {
      report.add("options", Level::kProblem,
                 std::string("--") + info +
                     " asks for information: the agent prints it and exits 0 without starting");
      go_on = false;
    }
  }
  if (go_on) {
    // Both required options are tested before go_on takes effect, so a run that lacks the two
    // shows both at once.
    if (cfg.GetString("api-token").empty()) {
      report.add("required", Level::kProblem,
                 "api-token flag required. (the agent exits 3)" + droppedHint("api-token"));
      go_on = false;
    } else {
      report.add("required", Level::kOk, "api-token is set");
    }
    if (cfg.GetUint64("host-id") == 0) {
      report.add("required", Level::kProblem,
                 "host-id flag required. (the agent exits 1)" + droppedHint("host-id"));
      go_on = false;
    } else {
      report.add("required", Level::kOk, "host-id is " + std::to_string(cfg.GetUint64("host-id")));
    }
  }
  if (go_on) {
    xnet::NetOptions net;
    net.idle_reaper_task = false;
    net.getenv = [&in](const std::string& name) { return in.getenv(name); };
    // Has to come before connectApi: RouteFor and Dial are called there without any proxy or
    // certificate settings, so these must be in force by then. It runs without --connect too,
    // because a bad proxy-uri alone keeps the agent from starting.
    if (Status s = xnet::NetSetupWith(cfg.GetString("proxy-uri"), cfg.GetBool("override-os-certs"),
                                      cfg.GetBool("skip-certs"), net);
        !s.ok()) {
      report.add("proxy", Level::kProblem, "bad proxy: " + s.message() + " (the agent exits 4)");
      go_on = false;
    } else {
      const std::string p = cfg.GetString("proxy-uri");
      report.add("proxy", Level::kOk,
                 p.empty()
                     ? std::string("no proxy")
                     : "proxy-uri " + codec::RedactUrlPassword(p, codec::UrlScheme::kAnyScheme) +
                           " is usable");
    }
  }
  // Does not wait for go_on: with --connect, Parse itself may have failed on the store, and the
  // lines about region and credentials can then explain why.
  if (args.connect) connectStore(cfg, in, report);
  if (go_on && args.connect) connectApi(cfg, in.environ, report);
  tellDropped();
  if (go_on) {
    checkLog(cfg, report);
    checkLock(cfg, in, report);
    checkAggregators(cfg, report);
  }

  // After a failure the options stand wherever processing stopped, their
  // sources half recorded: only the failure is worth showing.
  const apiclient::ConfigData masked =
      apiclient::MaskedForReport(apiclient::ConfigReport(cfg.CurrentConfig()));
  for (const auto& [name, elem] : masked.Elems) {
    if (!parsed.status.ok()) break;
    OptionLine o;
    o.name = name;
    o.value = elem.Value.value_or("");
    // The source is looked up by name next to the already masked value, so a secret's line still
    // tells where it was set. After an API fetch that was merged, this shows the final values and
    // sources.
    std::tie(o.source, o.origin) = sourceOf(cfg, in.environ, name);
    report.options.push_back(std::move(o));
  }

  if (args.json) {
    writeJson(report, parsed, out);
  } else if (args.quiet) {
    writeQuiet(report, out);
  } else {
    writeText(report, parsed, out);
  }
  out.flush();
  return report.wouldStart() ? kExitWouldStart : kExitWouldNotStart;
}

Inputs ProcessInputs(int argc, char** argv) {
  // Takes copies of the arguments, without the program's name, and of the environment. getenv asks
  // the live process instead of the copy, and gives an empty string for an unset variable, so
  // callers cannot tell unset from empty.
  Inputs in;
  for (int i = 1; i < argc; ++i) in.args.emplace_back(argv[i]);
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) in.environ.emplace_back(*e);
  in.getenv = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::string() : std::string(v);
  };
  return in;
}

}  // namespace qv::docdbcontrolcheck

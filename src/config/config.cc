// Registry set-up, Parse and the assignment rules between sources.
#include "config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "core/fmt/fmt.h"

extern char** environ;

namespace qv::config {
namespace {

// Copies the entries, so later changes to the environment do not reach the result. The array
// pointer itself may be null, which gives an empty list.
std::vector<std::string> processEnviron() {
  std::vector<std::string> out;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// The kernel ends each argument with a NUL byte, so the bytes "agent\0-a\0\0" split into "agent",
// "-a" and an empty argument, and dropping the first leaves two. A file that cannot be opened
// reads as no bytes and gives an empty list.
std::vector<std::string> processCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

// Splits at every comma; empty pieces stay.
std::vector<std::string> splitAll(const std::string& s) {
  // "a,,b" gives "a", "" and "b", and empty text gives one empty piece, never an empty list.
  // Callers for which empty text means "nothing" must test for it first.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace

Process DefaultProcess() {
  Process p;
  p.environ = processEnviron;
  p.command_line = processCommandLine;
  p.out = &std::cout;
  p.exit = [](int code) {
    std::cout.flush();
    std::fflush(stdout);
    std::exit(code);
  };
  // Yields a null client, which parseList turns into an error as soon as a prefix is configured,
  // so an application that wants the store must install a factory.
  p.parameter_store = [] { return std::unique_ptr<ParameterStore>(); };
  p.clock = [] { return std::chrono::steady_clock::now(); };
  return p;
}

Config::Config() : Config(DefaultProcess()) {}

// A caller may fill in only some members; the gaps take the defaults. `dropped` gets none, because
// an empty one is valid and drop() checks for it.
Config::Config(Process process) : process_(std::move(process)) {
  Process d = DefaultProcess();
  if (!process_.environ) process_.environ = d.environ;
  if (!process_.command_line) process_.command_line = d.command_line;
  if (process_.out == nullptr) process_.out = d.out;
  if (!process_.exit) process_.exit = d.exit;
  if (!process_.parameter_store) process_.parameter_store = d.parameter_store;
  if (!process_.clock) process_.clock = d.clock;
}

Config& Registry() {
  static Config* registry = new Config();  // never destroyed: read until exit
  return *registry;
}

void Config::SetCommandLine(std::vector<std::string> args) {
  // The list is kept inside the closure and copied out on each call, so Parse can run more than
  // once with it.
  process_.command_line = [args = std::move(args)] { return args; };
}

void Config::SetParameterStoreFactory(std::function<std::unique_ptr<ParameterStore>()> make) {
  process_.parameter_store = std::move(make);
}

std::ostream& Config::out() { return *process_.out; }

void Config::drop(std::string_view source, std::string_view name, std::string_view text,
                  std::string why) {
  if (!process_.dropped) return;
  Dropped d;
  d.source = std::string(source);
  if (source == kSourceCfgfile) d.origin = reading_file_;
  d.name = std::string(name);
  d.text = std::string(text);
  d.why = std::move(why);
  process_.dropped(d);
}

// Parse calls this again, so the option set is built only once: options the application registered
// in between, and pointers it took to them, must survive. The bundle hits and source records
// belong to a single Parse and are emptied each time.
void Config::Init() {
  if (!options_) {
    options_ = std::make_unique<OptionSet>(Name);
    OptionSet& o = *options_;
    o.StringVar(&ConfigFile, "config-file", ConfigFile,
                "Read configuration from this array of files");
    o.StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                "Parameter store prefixes comma separated");
    o.BoolVar(&version_, "version", false, "Show version and exit");
    o.BoolVar(&build_version_, "build-version", false, "Show build version and exit");
    o.BoolVar(&help_, "help", false, "Show this usage message");
    o.BoolVar(&help_, "h", false, "Show this usage message");
    o.BoolVar(&help_json_, "help-json", false, "Show this usage message as JSON");
    hidden_.push_back("h");
    hidden_.push_back("build-version");
    sensitive_.clear();
    CommandLineOnly({"version", "build-version", "help", "h", "help-json"});
  }
  bundles_.clear();
  sources_.clear();
  origins_.clear();
}

void Config::Hide(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) hidden_.emplace_back(n);
}

void Config::Hide(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

void Config::CommandLineOnly(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) command_line_only_.emplace(n);
}

OptionSet& Config::Options() {
  if (!options_) throw std::logic_error("config: Options() before Init()");
  return *options_;
}

const OptionSet& Config::Options() const {
  if (!options_) throw std::logic_error("config: Options() before Init()");
  return *options_;
}

// Answers false before Init, where Options() would throw.
bool Config::flagWasSet(std::string_view name) const {
  return options_ && options_->IsMarked(name);
}

Table Config::flattenFlagset() const {
  Table out;
  options_->VisitMarked([&](const Option& o) { out[o.name] = o.value->String(); });
  return out;
}

// Compares renderings, and a marked option missing from the snapshot counts as empty there. With
// an empty snapshot, a marked option rendering as "4" is reported, while one rendering as "" is
// not.
std::vector<std::string> Config::changedOpts(const Table& snapshot) const {
  std::vector<std::string> out;
  options_->VisitMarked([&](const Option& o) {
    auto it = snapshot.find(o.name);
    const std::string before = it == snapshot.end() ? std::string() : it->second;
    if (o.value->String() != before) out.push_back(o.name);
  });
  return out;
}

// Assigns one source's table. A failing entry is told to drop() and the loop goes on, so one bad
// value does not keep the others out; the result is the last failure, which some callers pass on
// and others discard.
Status Config::setMultiple(std::string_view source, const Table& values) {
  if (values.empty()) return Status::Ok();
  if (!options_) Init();
  const OptionSet::State marked = options_->SaveState();
  const bool from_command_line = source == kSourceCmdline || source == kSourceArgs;
  Status last;
  for (const auto& [name, text] : values) {
    // This skip is what enforces precedence: sources are applied from the highest down, and an
    // option already marked keeps its value. It is not told as a drop. The marks were copied
    // before the loop, so assignments from this table do not affect the test.
    if (marked.marks.count(name) > 0) continue;
    if (!from_command_line && IsCommandLineOnly(name)) {
      drop(source, name, text, kDroppedCommandLineOnly);
      continue;
    }
    if (Status s = options_->Set(name, text); !s.ok()) {
      drop(source, name, text, s.message());
      last = s;
      continue;
    }
    // Reached only after a successful assignment, so a rejected text never claims the option.
    sources_[name] = std::string(source);
  }
  return last;
}

void Config::SetMultipleWithSource(std::string_view source, const Table& values) {
  if (!options_) Init();
  for (const auto& [name, text] : values) {
    // The visit below sees only registered options, so unknown names have to be told here.
    if (options_->Lookup(name) == nullptr) drop(source, name, text, "no such flag -" + name);
  }
  Table direct;
  Table from_bundles;
  options_->VisitAll([&](const Option& o) {
    auto it = values.find(o.name);
    if (it == values.end()) return;
    Bundle* b = o.value->AsBundle();
    if (b == nullptr) {
      direct[o.name] = it->second;
      return;
    }
    // A bundle that already has a choice keeps it and contributes nothing from this table. When
    // two bundles chosen here give the same option, the one visited later wins.
    if (b->isSet()) return;
    if (!b->Set(it->second).ok()) return;
    if (auto hits = b->get()) {
      for (auto& [k, v] : *hits) from_bundles[k] = v;
    }
  });
  (void)setMultiple(source, direct);
  (void)setMultiple(source, from_bundles);
}

// Gathers what the marked bundles expand to and files it under `tag`. `seen` credits each bundle
// to the first source that marked it, so one chosen on the command line is not counted again for
// the environment. The entry is replaced even when there are no hits.
void Config::collectHits(std::string_view tag, std::set<std::string>& seen) {
  Table hits;
  options_->VisitMarked([&](const Option& o) {
    const Bundle* b = o.value->AsBundle();
    if (b == nullptr || seen.count(o.name) > 0) return;
    seen.insert(o.name);
    if (auto got = b->get()) {
      for (auto& [k, v] : *got) hits[k] = v;
    }
  });
  bundles_[std::string(tag)] = std::move(hits);
}

// Discovery pass: runs through the command line, the environment and the files once, only to learn
// which bundles each of them chooses. The real pass needs this beforehand, because it applies the
// command line's bundle values before it parses the command line itself.
Status Config::collectBundleHits(std::string_view tag, const std::vector<std::string>& args) {
  const OptionSet::State saved = options_->SaveState();
  const std::string saved_config_file = ConfigFile;
  const Table saved_sources = sources_;
  const Table saved_origins = origins_;
  // The real pass tells of what the sources drop; this one keeps quiet.
  std::function<void(const Dropped&)> saved_dropped = std::move(process_.dropped);
  process_.dropped = nullptr;
  // Every way out puts back what the pass may have disturbed; other option
  // values stay and are assigned again by the real pass.
  struct Restore {
    Config* c;
    const OptionSet::State& state;
    const std::string& config_file;
    const Table& sources;
    const Table& origins;
    std::function<void(const Dropped&)>& dropped;
    // The references point at locals declared before this object, which are therefore destroyed
    // after it and still alive here.
    ~Restore() {
      c->options_->RestoreState(state);
      c->ConfigFile = config_file;
      c->sources_ = sources;
      c->origins_ = origins;
      c->process_.dropped = std::move(dropped);
    }
  } restore{this, saved, saved_config_file, saved_sources, saved_origins, saved_dropped};

  std::set<std::string> seen;
  if (Status s = options_->Parse(args); !s.ok()) return s;
  collectHits(tag, seen);
  // Puts the marks back, so that the next collectHits meets only the bundles its own source marks,
  // besides those marked before the pass.
  options_->RestoreState(saved);

  (void)setMultiple(kSourceEnviron, Normalize(process_.environ()));
  collectHits(kSourceEnviron, seen);
  options_->RestoreState(saved);

  if (!ConfigFile.empty()) {
    for (const std::string& path : splitAll(ConfigFile)) {
      if (Status s = readFile(path); !s.ok()) return s;
    }
  }
  collectHits(kSourceCfgfile, seen);
  options_->RestoreState(saved);
  return Status::Ok();
}

Status Config::Parse() { return parseList(kSourceCmdline, process_.command_line()); }

Status Config::Parse(const std::vector<std::string>& args) { return parseList(kSourceArgs, args); }

// The order of steps here is the precedence order, since each source fills only what the earlier
// ones left unmarked. The command line is the exception: it overwrites what its own bundles set.
Status Config::parseList(std::string_view tag, const std::vector<std::string>& args) {
  Init();
  // Environment entries have the form "NAME=value", so a name can never contain '='.
  if (EnvPrefix.find('=') != std::string::npos) {
    return kit::Error("invalid character in environment prefix: '='");
  }
  // Every option's rendering before any source of this Parse touched it:
  // the discovery pass below leaves its assignments in place, so the values
  // just before the real command-line parse no longer tell what changed.
  Table before;
  options_->VisitAll([&](const Option& o) { before[o.name] = o.value->String(); });

  // Starts empty for every Parse, so a later Parse reads the files afresh; the guard below
  // discards it on each return.
  file_cache_.emplace();
  struct DropFileCache {
    Config* c;
    ~DropFileCache() { c->file_cache_.reset(); }
  } drop_file_cache{this};

  if (Status s = collectBundleHits(tag, args); !s.ok()) return s;

  // The discovery pass restores marks but leaves option values in place, so a prefix it met in the
  // arguments, the environment or a file already shows here.
  if (!ParameterStorePrefix.empty()) {
    ssm_client_ = process_.parameter_store();
    if (!ssm_client_) return kit::Error("Failed to create ssm client");
  }

  // Bundle values go in before the arguments are parsed, so an explicit argument wins: if a bundle
  // gives log-level 2 and the arguments say --log-level=4, the option is set to 2 here and to 4 by
  // the parse below. Only the table of the current tag can hold hits; the other is empty and does
  // nothing.
  if (Status s = setMultiple(kSourceCmdline, bundles_[kSourceCmdline]); !s.ok()) return s;
  if (Status s = setMultiple(kSourceArgs, bundles_[kSourceArgs]); !s.ok()) return s;

  // The command line is recorded as the source of every option it marks
  // whose text differs from the snapshot of marked options (an unmarked one
  // counting as empty, so "--log-level=4" over its default is recorded), and
  // also of every option whose value it changed from before Parse, so that
  // "--log-dir=" over a non-empty default is recorded too. "--api-token="
  // over an empty default changes nothing and gets no record.
  const Table marked = flattenFlagset();
  Table previous = std::move(before);
  // An option a bundle has just set is compared with the bundle's value, not with the one from
  // before Parse.
  for (const auto& [name, text] : marked) previous[name] = text;
  if (Status s = options_->Parse(args); !s.ok()) return s;
  for (const std::string& name : changedOpts(marked)) sources_[name] = std::string(tag);
  for (const std::string& name : changedOpts(previous)) sources_[name] = std::string(tag);

  if (version_) {
    out() << fmt::Sprintf("%s version %v\n", Name, Version);
    process_.exit(0);
    return Status::Ok();
  }
  if (build_version_) {
    out() << BuildVersion << "\n";
    process_.exit(0);
    return Status::Ok();
  }

  (void)setMultiple(kSourceEnviron, Normalize(process_.environ()));
  // Applied after the plain variables, so a variable naming an option beats a bundle's value for
  // it. A bad variable is merely dropped, but a bad bundle value ends Parse.
  if (Status s = setMultiple(kSourceEnviron, bundles_[kSourceEnviron]); !s.ok()) return s;

  if (!ConfigFile.empty()) {
    // The list is split into a copy before the loop starts, so a file that assigns "config-file"
    // does not change which files are read.
    for (const std::string& path : splitAll(ConfigFile)) {
      if (Status s = readFile(path); !s.ok()) return s;
    }
  }
  if (Status s = setMultiple(kSourceCfgfile, bundles_[kSourceCfgfile]); !s.ok()) return s;

  auto ps = readParameterStore(ParameterStorePrefix);
  // A failed reading of the store ends Parse, while a single parameter that an option rejects is
  // only dropped.
  if (!ps.ok()) return ps.status();
  (void)setMultiple(kSourceAwsps, *ps);
  for (const auto& [name, source] : sources_) {
    auto it = store_names_.find(name);
    // The store may also name options that a higher source has assigned; the source test keeps
    // those from getting a parameter name as their origin.
    if (source == kSourceAwsps && it != store_names_.end()) origins_[name] = it->second;
  }

  // Help is answered only after all sources are applied, so an error from a file or the store is
  // returned instead of the text. With both help flags set, the JSON form comes first.
  if (help_json_) {
    UsageJSON(false, false);
    process_.exit(0);
    return Status::Ok();
  }
  if (help_) {
    Usage(false);
    process_.exit(0);
    return Status::Ok();
  }
  return Status::Ok();
}

// Reads every prefix page by page into one table, and remembers each parameter's full name in
// store_names_ for the origin records. Passing a limit fails the whole reading; no partial table
// is returned.
Result<Table> Config::readParameterStore(const std::string& prefixes) {
  Table out;
  store_names_.clear();
  if (prefixes.empty()) return out;
  if (!ssm_client_) return kit::Error("Failed to create ssm client");
  const auto deadline = process_.clock() + kMaxStoreReadTime;
  for (std::string prefix : splitAll(prefixes)) {
    // "/agent" becomes "/agent/", so that "/agent2/x" is not taken to lie under it. An empty piece
    // of the list becomes "/".
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    auto fail = [&prefix](const std::string& why) {
      return kit::Error("parameter store prefix " + fmt::Quote(prefix) + ": " + why);
    };
    std::string token;
    // Every token sent for this prefix. The store repeating the token just
    // sent is its way of ending; one sent earlier means its paging goes
    // round in a circle and would never end.
    std::set<std::string, std::less<>> sent;
    int pages = 0;
    size_t parameters = 0;
    size_t bytes = 0;
    for (;;) {
      // Checked before each request only; a request already under way is not cut short.
      if (process_.clock() > deadline) {
        return fail("reading took longer than " + fmt::FormatDuration(kMaxStoreReadTime));
      }
      sent.insert(token);
      auto reply = ssm_client_->GetParametersByPath(prefix, token);
      if (!reply.ok()) return reply.status();
      if (!reply->has_value()) return kit::Error("unexpected EOF");
      const ParameterStore::Page& page = **reply;
      ++pages;
      parameters += page.parameters.size();
      // The limits are tested before anything from the page is copied into the table.
      if (parameters > kMaxStoreParameters) {
        return fail("more than " + std::to_string(kMaxStoreParameters) + " parameters");
      }
      bytes += page.next_token.size();
      for (const auto& p : page.parameters) {
        if (p.has_value()) bytes += p->name.value_or("").size() + p->value.value_or("").size();
      }
      if (bytes > kMaxStoreBytes) {
        // The shift turns bytes into MiB: 16777216 >> 20 is 16.
        return fail("more than " + std::to_string(kMaxStoreBytes >> 20) +
                    " MiB of names, values and page tokens");
      }
      for (const auto& p : page.parameters) {
        if (!p.has_value()) continue;
        const std::string name = p->name.value_or("");
        // Nothing would be left as an option name. With prefix "/agent/", the name "/agent/x"
        // gives option "x" and "/agent/" is skipped; a longer name outside the prefix is kept
        // whole.
        if (name.size() <= prefix.size()) continue;
        const std::string option =
            name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
        // The first occurrence wins, so earlier prefixes in the list take precedence over later
        // ones.
        if (out.count(option) > 0) continue;
        out[option] = p->value.value_or("");
        store_names_[option] = name;
      }
      // Tested after the page's parameters are taken, so the last page counts too.
      if (page.next_token.empty() || page.next_token == token) break;
      if (sent.count(page.next_token) > 0) {
        return fail("the store's paging goes round in a circle (page " + std::to_string(pages) +
                    " gives the token of an earlier page)");
      }
      // Comes after the test for the end, so a prefix of exactly kMaxStorePages pages still
      // succeeds.
      if (pages >= kMaxStorePages) {
        return fail("more than " + std::to_string(kMaxStorePages) + " pages");
      }
      token = page.next_token;
    }
  }
  return out;
}

// The cast gives null when the option holds another value class, which becomes the logic error.
// The return type is deduced from this body, so the getters that use it must come after it in this
// file.
template <class V>
auto& Config::typed(std::string_view name, const char* kind) const {
  const Option* o = Options().Lookup(name);
  if (o == nullptr) throw std::logic_error("config: no option " + std::string(name));
  auto* v = dynamic_cast<const V*>(o->value.get());
  if (v == nullptr)
    throw std::logic_error(std::string("config: not a ") + kind + " option: " + std::string(name));
  return *v->ptr();
}

// Like the other getters, returns a copy, so the caller does not see later assignments.
std::string Config::GetString(std::string_view name) const {
  return typed<StringValue>(name, "text");
}
bool Config::GetBool(std::string_view name) const { return typed<BoolValue>(name, "boolean"); }
int64_t Config::GetInt64(std::string_view name) const { return typed<Int64Value>(name, "integer"); }
uint64_t Config::GetUint64(std::string_view name) const {
  return typed<Uint64Value>(name, "unsigned");
}
std::vector<std::string> Config::GetList(std::string_view name) const {
  return typed<StringList>(name, "list");
}

}  // namespace qv::config

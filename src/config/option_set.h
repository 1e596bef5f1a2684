// The option set: the registry's named, typed options with their help
// texts and default texts, the set-marks (names assigned since the set was
// made or last restored) and the command-line parser.
//
// Command-line syntax, argument by argument:
//   - parsing stops at the first argument that does not begin with "-" or
//     is exactly "-"; "--" stops parsing and is consumed;
//   - "-name", "--name", "-name=value" and "--name=value" mean the same;
//   - a boolean option without "=" becomes true and never takes the next
//     argument; any other option takes the text after "=" or else the next
//     argument, whatever it looks like;
//   - the first failure ends the parse; earlier assignments stay.
// The set prints nothing: every failure comes back as a Status.
//
// Not thread-safe: the registry is built and parsed on the start-up task
// before any other task runs, and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/kit/status.h"

namespace qv::config {

struct Option {
  std::string name;
  std::string usage;  // help text
  std::unique_ptr<Value> value;
  std::string default_value;  // rendering of the value when registered
};

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  const std::string& name() const { return name_; }

  // Registers an option. A second option with a name already in use is a
  // programming error (std::logic_error).
  Value* Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage);

  // Typed registration; the returned pointer stays valid for the life of
  // the set. The *Var forms bind to the caller's variable, which must
  // outlive the set, and assign the default to it.
  std::string* String(std::string_view name, std::string_view def, std::string_view usage);
  void StringVar(std::string* p, std::string_view name, std::string_view def,
                 std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  void BoolVar(bool* p, std::string_view name, bool def, std::string_view usage);
  int64_t* Int64(std::string_view name, int64_t def, std::string_view usage);
  uint64_t* Uint64(std::string_view name, uint64_t def, std::string_view usage);
  std::vector<std::string>* List(std::string_view name, std::vector<std::string> def,
                                 std::string_view usage);
  Bundle* AddBundle(std::string_view name, Bundle::Table choices, std::string_view usage);

  // nullptr when no option has that name.
  const Option* Lookup(std::string_view name) const;
  Option* Lookup(std::string_view name);

  // Assigns by name and marks the name on success. Fails with
  // "no such flag -<name>" or with the value's own error.
  Status Set(std::string_view name, std::string_view text);

  // Parses an argument list (the syntax above). Marks what it assigns.
  Status Parse(const std::vector<std::string>& args);
  // The arguments left unread by the last Parse.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }

  bool IsMarked(std::string_view name) const { return marks_.count(std::string(name)) > 0; }
  // Both visits run in ascending byte order of the names.
  void VisitMarked(const std::function<void(const Option&)>& fn) const;
  void VisitAll(const std::function<void(const Option&)>& fn) const;

  // The set-marks and parse state, saved and put back around the
  // registry's discovery pass.
  struct State {
    std::set<std::string> marks;
    bool parsed = false;
    std::vector<std::string> args;
  };
  State SaveState() const { return State{marks_, parsed_, args_}; }
  void RestoreState(const State& s);

 private:
  // Parses one argument at args_[0]; false when parsing stops.
  Result<bool> parseOne();

  std::string name_;
  std::map<std::string, Option, std::less<>> options_;
  std::set<std::string> marks_;
  bool parsed_ = false;
  std::vector<std::string> args_;
};

}  // namespace qv::config

/*
 * Keeps typed options in an ordered map and assigns text to them, singly by name or from a command
 * line. The typed registration methods create a value, write its default and hand it to Var, which
 * alone adds entries. Parse copies the arguments into args_ and calls parseOne until that reports
 * a stop or an error. Both parseOne and Set find the entry through Lookup, let the value convert
 * the text, and add a mark only once that has succeeded. Options must be registered before
 * parsing, because an unknown name is an error.
 */
#include "config/option_set.h"

#include <stdexcept>

#include "core/fmt/fmt.h"

namespace qv::config {

Value* OptionSet::Var(std::unique_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (options_.find(name) != options_.end()) {
    throw std::logic_error(std::string(name_) + " flag redefined: " + std::string(name));
  }
  Option opt;
  opt.name = std::string(name);
  opt.usage = std::string(usage);
  // The default text is rendered here, once, so the typed methods must write the default into the
  // value before they call Var.
  opt.default_value = value->String();
  opt.value = std::move(value);
  // Taken before the moves below. Moving the unique_ptr hands over ownership but leaves the Value
  // at its address, so the pointer stays good.
  Value* raw = opt.value.get();
  // The map entry builds its key first and its Option second, so opt.name is copied before the
  // move empties it.
  options_.emplace(opt.name, std::move(opt));
  return raw;
}

std::string* OptionSet::String(std::string_view name, std::string_view def,
                               std::string_view usage) {
  auto v = std::make_unique<StringValue>();
  std::string* p = v->ptr();
  *p = std::string(def);
  Var(std::move(v), name, usage);
  return p;
}

void OptionSet::StringVar(std::string* p, std::string_view name, std::string_view def,
                          std::string_view usage) {
  *p = std::string(def);
  Var(std::make_unique<StringValue>(p), name, usage);
}

bool* OptionSet::Bool(std::string_view name, bool def, std::string_view usage) {
  auto v = std::make_unique<BoolValue>();
  bool* p = v->ptr();
  *p = def;
  Var(std::move(v), name, usage);
  return p;
}

void OptionSet::BoolVar(bool* p, std::string_view name, bool def, std::string_view usage) {
  *p = def;
  Var(std::make_unique<BoolValue>(p), name, usage);
}

int64_t* OptionSet::Int64(std::string_view name, int64_t def, std::string_view usage) {
  auto v = std::make_unique<Int64Value>();
  int64_t* p = v->ptr();
  *p = def;
  Var(std::move(v), name, usage);
  return p;
}

uint64_t* OptionSet::Uint64(std::string_view name, uint64_t def, std::string_view usage) {
  auto v = std::make_unique<Uint64Value>();
  uint64_t* p = v->ptr();
  *p = def;
  Var(std::move(v), name, usage);
  return p;
}

std::vector<std::string>* OptionSet::List(std::string_view name, std::vector<std::string> def,
                                          std::string_view usage) {
  auto v = std::make_unique<StringList>();
  std::vector<std::string>* p = v->ptr();
  *p = std::move(def);
  Var(std::move(v), name, usage);
  return p;
}

Bundle* OptionSet::AddBundle(std::string_view name, Bundle::Table choices, std::string_view usage) {
  return Var(std::make_unique<Bundle>(std::move(choices)), name, usage)->AsBundle();
}

const Option* OptionSet::Lookup(std::string_view name) const {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

Option* OptionSet::Lookup(std::string_view name) {
  auto it = options_.find(name);
  return it == options_.end() ? nullptr : &it->second;
}

Status OptionSet::Set(std::string_view name, std::string_view text) {
  Option* opt = Lookup(name);
  if (opt == nullptr) return kit::Error("no such flag -" + std::string(name));
  if (Status s = opt->value->Set(text); !s.ok()) return s;
  marks_.insert(opt->name);
  return Status::Ok();
}

// Marks from earlier assignments are kept. Parsed() is true even after a failed parse, because the
// flag is set first.
Status OptionSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  for (;;) {
    auto more = parseOne();
    if (!more.ok()) return more.status();
    if (!*more) return Status::Ok();
  }
}

Result<bool> OptionSet::parseOne() {
  if (args_.empty()) return false;
  // A copy, since the front element is erased while the text is still needed for the name and the
  // messages.
  const std::string arg = args_.front();
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // Rejects forms such as "---x" and "-=v". The argument is still in args_ at this point, so
  // Args() shows it after the failure.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return kit::Error("bad flag syntax: " + arg);
  }
  args_.erase(args_.begin());

  bool has_value = false;
  std::string value;
  // Only the first "=" splits: "-a=b=c" gives name "a" and value "b=c". "-a=" gives an empty value
  // that still counts as given.
  if (size_t eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  Option* opt = Lookup(name);
  if (opt == nullptr) return kit::Error("flag provided but not defined: -" + name);

  if (opt->value->IsBoolFlag()) {
    if (has_value) {
      if (Status s = opt->value->Set(value); !s.ok()) {
        return kit::Error(
            fmt::Sprintf("invalid boolean value %q for -%s: %v", value, name, s.message()));
      }
    } else if (Status s = opt->value->Set("true"); !s.ok()) {
      return kit::Error(fmt::Sprintf("invalid boolean flag %s: %v", name, s.message()));
    }
  } else {
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return kit::Error("flag needs an argument: -" + name);
    if (Status s = opt->value->Set(value); !s.ok()) {
      return kit::Error(
          fmt::Sprintf("invalid value %q for flag -%s: %v", value, name, s.message()));
    }
  }
  marks_.insert(opt->name);
  return true;
}

void OptionSet::VisitMarked(const std::function<void(const Option&)>& fn) const {
  // Walks the options rather than the marks, so a restored mark without a matching option is
  // passed over.
  for (const auto& [name, opt] : options_) {
    if (marks_.count(name) > 0) fn(opt);
  }
}

void OptionSet::VisitAll(const std::function<void(const Option&)>& fn) const {
  for (const auto& [name, opt] : options_) fn(opt);
}

// Option values are not part of the state: whatever was assigned since the save stays assigned,
// only no longer marked.
void OptionSet::RestoreState(const State& s) {
  marks_ = s.marks;
  parsed_ = s.parsed;
  args_ = s.args;
}

}  // namespace qv::config

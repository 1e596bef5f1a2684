// The environment and configuration-file sources.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/config.h"
#include "core/fmt/fmt.h"
#include "core/kit/file.h"
#include "core/kit/sys.h"

namespace qv::config {
namespace {

using json = nlohmann::json;

// What a JSON null becomes when handed to an option.
constexpr char kNullText[] = "<nil>";

// Builds the document from parser events, refusing nesting deeper than
// kMaxJsonDepth, and keeps the first error text. The parser itself keeps
// its own stack, so only our conversion below recurses, and never deeper
// than the bound.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(json& root) : root_(root) {}

  // Each event handler returns true to let the parser go on and false to stop it.
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(json::object()); }
  // The key waits here until place() uses it. In {"a":{"b":1}} the slot for "a" is made when the
  // inner object opens, before "b" overwrites key_, so one string is enough for all levels.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  // Returning false ends the parse, and readJsonBuffer then takes the text from error().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  // Places a finished value in the current container (or as the root).
  json* place(json&& v) {
    // No open container means this is the top-level value, which may also be a scalar.
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];  // a later member with the same key wins
    slot = std::move(v);
    return &slot;
  }

  bool put(json&& v) {
    place(std::move(v));
    return true;
  }

  bool open(json&& container) {
    // Checked before the push, so exactly kMaxJsonDepth containers may be open at once; scalars do
    // not count. With a bound of 2, [[1]] would pass and [[[1]]] would fail.
    if (static_cast<int>(stack_.size()) >= kMaxJsonDepth) {
      return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    // The stored pointer stays valid because only the innermost open container grows. A parent
    // array can reallocate only when its next element arrives, and by then this child has been
    // popped.
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    // The parser reports an end only for a container it has opened, so the stack is not empty
    // here.
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

// Strips nlohmann's "[json.exception.parse_error.101] " tag from a message.
std::string decoderText(std::string text) {
  if (!text.empty() && text[0] == '[') {
    size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Turns a JSON value into the text an option's Set receives. Nested strings are not quoted:
// {"a":[1,true,"x y"]} becomes map[a:[1 true x y]]. The recursion is bounded by the depth limit of
// BoundedBuilder.
std::string valueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      // Integers take the same route as floating-point numbers, so 5 and 5.0 give the same text.
      return JsonNumberText(static_cast<double>(v.get<int64_t>()));
    case json::value_t::number_unsigned:
      return JsonNumberText(static_cast<double>(v.get<uint64_t>()));
    case json::value_t::number_float:
      return JsonNumberText(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const json& e : v) {
        if (!first) out += ' ';
        first = false;
        out += valueText(e);
      }
      return out + "]";
    }
    case json::value_t::object: {
      // Members come in ascending byte order of their keys.
      std::string out = "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        out += valueText(it.value());
      }
      return out + "]";
    }
    case json::value_t::null:
    default:
      return kNullText;
  }
}

}  // namespace

// Finite numbers with a decimal exponent from -4 to 5 are written plainly, others in scientific
// form: 100000 stays 100000, while 1000000 becomes 1e+06.
std::string JsonNumberText(double v) {
  // The shortest round-trip digits, read from the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  if (sci == "inf" || sci == "nan") return sign + (sci == "inf" ? "+Inf" : "NaN");
  // For a finite number the mantissa ends at "e". 125 arrives as 1.25e+02 and leaves digits "125"
  // and exp 2, meaning that the point belongs after the first digit and two places further right.
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = std::atoi(sci.c_str() + e + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  if (exp < -4 || exp > 5) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits: 0.00001 gives 1e-05.
    if (a < 10) out += '0';
    return out + std::to_string(a);
  }
  // 0.00125 has digits "125" and exp -3, so two zeros go between the point and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t int_len = static_cast<size_t>(exp) + 1;
  // 1500 has digits "15" and int_len 4, so two zeros are appended and no point is written.
  if (digits.size() <= int_len) return sign + digits + std::string(int_len - digits.size(), '0');
  // 12.5 has digits "125" and int_len 2, so the point goes after "12".
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

// Maps environment entries to option names. With EnvPrefix "APP", "APP_LOG_LEVEL=debug" becomes
// "log-level" with value "debug". When two entries give the same name, the later one wins.
Table Config::Normalize(const std::vector<std::string>& environ) const {
  const std::string prefix = EnvPrefix + "_";
  Table out;
  for (const std::string& entry : environ) {
    // The prefix comparison is case-sensitive; only the rest of the name is lowered.
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    for (char& c : name) {
      if (c == '_') c = '-';
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The value starts after the first "=" and is taken unchanged, further "=" signs included.
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// While file_cache_ is set, each path is read once and every outcome is kept, failures included.
// Later calls then see the same result, which matters for a pipe, whose data can be read only
// once.
Config::FileRead Config::loadFile(const std::string& path) {
  if (file_cache_) {
    if (auto it = file_cache_->find(path); it != file_cache_->end()) return it->second;
  }
  const kit::FileRead read =
      kit::ReadFileBounded(path, kMaxConfigFileBytes, process_.file_read_timeout);
  FileRead f;
  f.open_errno = read.open_errno;
  f.unreadable = read.read_errno != 0;  // a file that cannot be read is skipped
  f.timed_out = read.timed_out;
  if (read.too_large) {
    f.failure = kit::Error("read " + path + ": file larger than " +
                           std::to_string(kMaxConfigFileBytes) + " bytes");
  } else {
    f.bytes = read.bytes;
  }
  if (file_cache_) (*file_cache_)[path] = f;
  return f;
}

Status Config::readFile(const std::string& path) {
  const FileRead f = loadFile(path);
  if (f.open_errno != 0) {
    // An open error is reported only if flagWasSet confirms config-file; otherwise the file is
    // treated as optional.
    if (flagWasSet("config-file")) return kit::ErrnoError("open " + path, f.open_errno);
    return Status::Ok();
  }
  if (!f.failure.ok()) return f.failure;
  if (f.unreadable) return Status::Ok();
  // What a pipe delivered before the time limit counts like a whole file:
  // half a document is a decoding failure, not a skip.
  reading_file_ = path;
  Status s = readJsonBuffer(f.bytes);
  // Cleared on success and failure alike, so that a later readJsonBuffer call on other bytes does
  // not record this path as an origin.
  reading_file_.clear();
  if (!s.ok()) {
    // A timeout by itself is no error: if the bytes received form a complete document, it has
    // already been applied. The limit is mentioned only when decoding or assignment failed.
    if (!f.timed_out) return s.Wrap(path);
    return kit::Error(path + ": " + s.message() + " (no end of data within " +
                      kit::LimitText(process_.file_read_timeout) + ")");
  }
  return Status::Ok();
}

// Applies the top-level members in ascending key order. The first bad value ends the loop, and
// members assigned before it stay assigned.
Status Config::readJsonBuffer(std::string_view bytes) {
  if (!options_) Init();
  json doc;
  BoundedBuilder builder(doc);
  bool ok = false;
  try {
    // Failure can arrive in two ways: as false, with the text kept in the builder, or as an
    // exception caught below. Strict mode also rejects anything after the document.
    ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception& e) {
    return kit::Error(decoderText(e.what()));
  }
  if (!ok) {
    return kit::Error(decoderText(builder.error().empty() ? "invalid JSON" : builder.error()));
  }
  if (doc.is_null()) return Status::Ok();  // a top-level null counts as no members
  if (!doc.is_object()) {
    return kit::Error(std::string("cannot use a JSON ") + doc.type_name() +
                      " as configuration: the top level must be an object");
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // An option that flagWasSet already reports keeps its value, and the file's member is skipped
    // without being recorded as dropped.
    if (flagWasSet(it.key())) continue;
    const std::string text = valueText(it.value());
    // Tested before Set, so the file cannot assign such an option; the member is recorded through
    // drop and reading goes on.
    if (IsCommandLineOnly(it.key())) {
      drop(kSourceCfgfile, it.key(), text, kDroppedCommandLineOnly);
      continue;
    }
    Status s = options_->Set(it.key(), text);
    if (!s.ok()) {
      // An unknown name is told from a bad value only by the wording of OptionSet::Set. Changing
      // that message would turn unknown members from dropped entries into errors.
      if (s.message().find("no such flag") != std::string::npos) {
        drop(kSourceCfgfile, it.key(), text, s.message());
        continue;
      }
      return kit::Error(
          fmt::Sprintf("invalid value %q for flag -%s: %v", text, it.key(), s.message()));
    }
    sources_[it.key()] = kSourceCfgfile;
    if (!reading_file_.empty()) origins_[it.key()] = reading_file_;
  }
  return Status::Ok();
}

}  // namespace qv::config

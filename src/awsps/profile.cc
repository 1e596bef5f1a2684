/*
 * Finds the two shared files, reads them and extracts one profile's settings. LoadSharedFiles
 * settles the paths and keeps both texts, ActiveProfile picks the name from the environment, and
 * SharedFiles::Find runs ParseSection over each text and merges the pairs. Find does no reading of
 * its own, so several profiles can be taken from one load. A profile that does not exist is no
 * error here: it comes back with `found` false and no values, for the caller to judge.
 */
#include "awsps/profile.h"

#include <sstream>

#include "core/codec/text.h"
#include "core/kit/file.h"

namespace qv::awsps {
namespace {

// The "\r" matters for files with CRLF line ends, since getline removes only the "\n".
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The text of one shared file; nullopt when there is no such file.
Result<std::optional<std::string>> readSharedFile(const Settings& s, const std::string& path,
                                                  const char* what) {
  kit::FileRead f = kit::ReadFileBounded(path, kMaxSharedFileBytes, s.file_read_timeout);
  if (f.absent()) return std::optional<std::string>();
  if (Status st = f.Check(std::string(what) + " " + path); !st.ok()) {
    return st.Wrap("SharedConfigLoadError");
  }
  return std::optional<std::string>(std::move(f.bytes));
}

}  // namespace

std::string Profile::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

std::string Profile::Where() const {
  std::string out;
  for (const auto& [path, absent] :
       {std::pair{credentials_path, credentials_absent}, std::pair{config_path, config_absent}}) {
    if (path.empty()) continue;
    if (!out.empty()) out += " or ";
    out += path + (absent ? " (absent)" : "");
  }
  return out.empty() ? "the shared files (HOME not set)" : out;
}

// `*found` is only ever set to true, never cleared, so one flag can gather the result of several
// calls. Sections that repeat a name are merged, and the later value of a key wins.
std::map<std::string, std::string> ParseSection(const std::string& text, const std::string& section,
                                                bool* found) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    // An indented line continues the value above (nested settings): not used here.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) continue;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      size_t close = t.find(']');
      // A header without "]" takes the rest of the line as its name.
      std::string name =
          trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
      // "[profile  x]" and "[profile x]" name the same profile.
      if (name.rfind("profile ", 0) == 0) name = "profile " + trim(name.substr(8));
      inside = name == section;
      if (inside && found != nullptr) *found = true;
      continue;
    }
    if (!inside) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Keys are stored in lower case, so Profile::Get must be asked in lower case.
    std::string key = codec::AsciiLower(trim(t.substr(0, eq)));
    // Only the first "=" splits, and a trailing comment is not removed: "Region = a=b # c" stores
    // "a=b # c" under "region".
    out[key] = trim(t.substr(eq + 1));
  }
  return out;
}

Result<SharedFiles> LoadSharedFiles(const Settings& s) {
  SharedFiles f;
  const std::string home = s.getenv("HOME");
  f.credentials_path = s.getenv("AWS_SHARED_CREDENTIALS_FILE");
  // HOME serves only as the default; with neither it nor the variable set, the path stays empty
  // and the file counts as absent.
  if (f.credentials_path.empty() && !home.empty()) f.credentials_path = home + "/.aws/credentials";
  f.config_path = s.getenv("AWS_CONFIG_FILE");
  if (f.config_path.empty() && !home.empty()) f.config_path = home + "/.aws/config";
  if (!f.config_path.empty()) {
    auto text = readSharedFile(s, f.config_path, "shared config file");
    if (!text.ok()) return text.status();
    if (text->has_value()) {
      f.config_absent = false;
      f.config_text = std::move(**text);
    }
  }
  if (!f.credentials_path.empty()) {
    auto text = readSharedFile(s, f.credentials_path, "shared credentials file");
    if (!text.ok()) return text.status();
    if (text->has_value()) {
      f.credentials_absent = false;
      f.credentials_text = std::move(**text);
    }
  }
  return f;
}

Profile SharedFiles::Find(const std::string& name, bool asked_for) const {
  Profile p;
  p.name = name;
  p.asked_for = asked_for;
  p.credentials_path = credentials_path;
  p.config_path = config_path;
  p.credentials_absent = credentials_absent;
  p.config_absent = config_absent;
  if (!config_absent) {
    const std::string section = name == "default" ? "default" : "profile " + name;
    p.values = ParseSection(config_text, section, &p.found);
    // "[profile default]" is tried only when there is no "[default]"; the two are not merged.
    if (name == "default" && !p.found)
      p.values = ParseSection(config_text, "profile default", &p.found);
  }
  if (!credentials_absent) {
    // Laid over the config values key by key, so a region from the config file survives beside
    // keys from the credentials file.
    for (auto& [k, v] : ParseSection(credentials_text, name, &p.found)) p.values[k] = v;
  }
  return p;
}

Profile ActiveProfile(const Settings& s, const SharedFiles& files) {
  std::string name = s.getenv("AWS_PROFILE");
  if (name.empty()) name = s.getenv("AWS_DEFAULT_PROFILE");
  // AWS_PROFILE=default counts as asked for, unlike the fallback to the same name.
  const bool asked_for = !name.empty();
  return files.Find(asked_for ? name : "default", asked_for);
}

Result<Profile> LoadProfile(const Settings& s) {
  auto files = LoadSharedFiles(s);
  if (!files.ok()) return files.status();
  return ActiveProfile(s, *files);
}

}  // namespace qv::awsps

#include "awsps/profile.h"

#include <cctype>
#include <sstream>

#include "core/kit/file.h"

namespace qv::awsps {
namespace {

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
    std::string key = trim(t.substr(0, eq));
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[key] = trim(t.substr(eq + 1));
  }
  return out;
}

Result<Profile> LoadProfile(const Settings& s) {
  Profile p;
  p.name = s.getenv("AWS_PROFILE");
  if (p.name.empty()) p.name = s.getenv("AWS_DEFAULT_PROFILE");
  p.asked_for = !p.name.empty();
  if (!p.asked_for) p.name = "default";
  const std::string home = s.getenv("HOME");
  p.credentials_path = s.getenv("AWS_SHARED_CREDENTIALS_FILE");
  if (p.credentials_path.empty() && !home.empty()) p.credentials_path = home + "/.aws/credentials";
  p.config_path = s.getenv("AWS_CONFIG_FILE");
  if (p.config_path.empty() && !home.empty()) p.config_path = home + "/.aws/config";

  if (!p.config_path.empty()) {
    auto text = readSharedFile(s, p.config_path, "shared config file");
    if (!text.ok()) return text.status();
    if (text->has_value()) {
      p.config_absent = false;
      const std::string section = p.name == "default" ? "default" : "profile " + p.name;
      p.values = ParseSection(**text, section, &p.found);
      if (p.name == "default" && !p.found)
        p.values = ParseSection(**text, "profile default", &p.found);
    }
  }
  if (!p.credentials_path.empty()) {
    auto text = readSharedFile(s, p.credentials_path, "shared credentials file");
    if (!text.ok()) return text.status();
    if (text->has_value()) {
      p.credentials_absent = false;
      for (auto& [k, v] : ParseSection(**text, p.name, &p.found)) p.values[k] = v;
    }
  }
  return p;
}

}  // namespace qv::awsps

#include "awsps/profile.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace qv::awsps {
namespace {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string Profile::Get(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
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

Profile LoadProfile(const Settings& s) {
  Profile p;
  p.name = s.getenv("AWS_PROFILE");
  if (p.name.empty()) p.name = "default";
  const std::string home = s.getenv("HOME");
  std::string creds_path = s.getenv("AWS_SHARED_CREDENTIALS_FILE");
  if (creds_path.empty() && !home.empty()) creds_path = home + "/.aws/credentials";
  std::string config_path = s.getenv("AWS_CONFIG_FILE");
  if (config_path.empty() && !home.empty()) config_path = home + "/.aws/config";

  if (!config_path.empty()) {
    if (auto text = readFile(config_path)) {
      const std::string section = p.name == "default" ? "default" : "profile " + p.name;
      p.values = ParseSection(*text, section, &p.found);
      if (p.name == "default" && !p.found)
        p.values = ParseSection(*text, "profile default", &p.found);
    }
  }
  if (!creds_path.empty()) {
    if (auto text = readFile(creds_path)) {
      for (auto& [k, v] : ParseSection(*text, p.name, &p.found)) p.values[k] = v;
    }
  }
  return p;
}

}  // namespace qv::awsps

// The shared credentials and config files: which files, which profile, and
// the key/value pairs of that profile. The credentials file names sections
// "[name]", the config file "[profile name]" (and "[default]"); for one key
// the credentials file wins over the config file.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "awsps/settings.h"
#include "core/kit/status.h"

namespace qv::awsps {

struct Profile {
  std::string name;
  bool found = false;  // a section of that name exists in either file
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key) const;
};

// AWS_PROFILE or "default", read from AWS_SHARED_CREDENTIALS_FILE (default
// ~/.aws/credentials) and AWS_CONFIG_FILE (default ~/.aws/config). A file
// that does not exist is skipped.
Profile LoadProfile(const Settings& s);

// The pairs of `section` in the text of an INI-style file.
std::map<std::string, std::string> ParseSection(const std::string& text, const std::string& section,
                                                bool* found);

}  // namespace qv::awsps

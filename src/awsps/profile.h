// The shared credentials and config files: which files, which profile, and
// the key/value pairs of that profile. The credentials file names sections
// "[name]", the config file "[profile name]" (and "[default]"); for one key
// the credentials file wins over the config file.
//
// Each file is read with kit::ReadFileBounded: a file that does not exist
// is skipped, one that exists but cannot be read whole within
// kMaxSharedFileBytes and Settings::file_read_timeout is an error naming
// it, never a quiet skip that would hand the choice of identity to the
// next source.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "awsps/settings.h"
#include "core/kit/status.h"

namespace qv::awsps {

// A real shared file is a few KB; generated ones with hundreds of profiles
// reach tens of KB.
inline constexpr size_t kMaxSharedFileBytes = 1 << 20;  // 1 MiB

struct Profile {
  std::string name;
  // Named by AWS_PROFILE or AWS_DEFAULT_PROFILE rather than the implicit
  // "default": it must exist, and must give credentials itself.
  bool asked_for = false;
  bool found = false;  // a section of that name exists in either file
  std::map<std::string, std::string> values;
  // The files looked in ("" when neither the environment nor HOME names
  // one), and whether they were absent.
  std::string credentials_path, config_path;
  bool credentials_absent = true, config_absent = true;

  std::string Get(const std::string& key) const;
  // Where the profile was looked for, for error texts:
  // "/h/.aws/credentials (absent) or /h/.aws/config".
  std::string Where() const;
};

// The text of both shared files, read once, from which any profile can be
// taken: a role profile names others as its source_profile.
struct SharedFiles {
  std::string credentials_path, config_path;
  bool credentials_absent = true, config_absent = true;
  std::string credentials_text, config_text;

  // The profile `name` of these files.
  Profile Find(const std::string& name, bool asked_for) const;
};

// AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials) and
// AWS_CONFIG_FILE (default ~/.aws/config). Fails with
// "SharedConfigLoadError: shared credentials file /x: read: is a
// directory" and the like.
Result<SharedFiles> LoadSharedFiles(const Settings& s);

// The active profile: AWS_PROFILE, else AWS_DEFAULT_PROFILE, else
// "default", from LoadSharedFiles.
Result<Profile> LoadProfile(const Settings& s);
Profile ActiveProfile(const Settings& s, const SharedFiles& files);

// The pairs of `section` in the text of an INI-style file.
std::map<std::string, std::string> ParseSection(const std::string& text, const std::string& section,
                                                bool* found);

}  // namespace qv::awsps

#include "log/setup.h"

#include <limits>
#include <vector>

namespace qv::log {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return CleanPath(file);
  if (file.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += file;
  return CleanPath(joined);
}

int64_t MaxSizeBytes(int64_t max_size_mb) {
  constexpr int64_t kBytesPerMB = 1000000;
  int64_t bytes = 0;
  if (__builtin_mul_overflow(max_size_mb, kBytesPerMB, &bytes)) {
    return max_size_mb > 0 ? std::numeric_limits<int64_t>::max()
                           : std::numeric_limits<int64_t>::min();
  }
  return bytes;
}

void OpenByType(const LogSetup& setup) {
  if (setup.type == "file") {
    logfile::Options opts;
    opts.MaxSize = MaxSizeBytes(setup.max_size_mb);
    opts.MaxBackups = setup.max_backups;
    opts.CaptureStderr = true;
    opts.CaptureStdout = true;
    if (Status s = UseLogfile(JoinPath(setup.dir, setup.name + ".log"), opts); !s.ok()) Fatalln(s);
  } else if (setup.type == "stderr") {
    // Already there.
  } else if (setup.type == "syslog") {
    if (Status s = UseSyslog(setup.name, setup.syslog); !s.ok()) Fatalln(s);
  } else {
    Fatalln("illegal value for --log-type:" + setup.type);
  }
  SetLevel(setup.level);
}

}  // namespace qv::log

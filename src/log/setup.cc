/*
 * Turns the chosen log type into an open destination and then sets the level, with the two helpers
 * working out the file's path and its byte limit.
 */
#include "log/setup.h"

#include <limits>

#include "core/codec/text.h"

namespace qv::log {

std::string JoinPath(std::string_view dir, std::string_view file) {
  if (dir.empty()) return codec::CleanPath(file);
  if (file.empty()) return codec::CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += file;
  return codec::CleanPath(joined);
}

int64_t MaxSizeBytes(int64_t max_size_mb) {
  constexpr int64_t kBytesPerMB = 1000000;
  int64_t bytes = 0;
  if (__builtin_mul_overflow(max_size_mb, kBytesPerMB, &bytes)) {
    // The product overflows only when the size is beyond about 9.2 trillion either way, so the
    // sign of the input alone picks the end to clamp to; the usual 50 gives 50000000.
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
  // Set after the branches, so it applies alike to all three destinations.
  SetLevel(setup.level);
}

}  // namespace qv::log

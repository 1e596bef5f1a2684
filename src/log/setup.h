// Start-up helpers: open the log destination chosen by the agent's options
// and set the level, ending the process on failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/kit/status.h"
#include "log/log.h"

namespace qv::log {

// The log options as given on the command line and the other sources.
struct LogSetup {
  std::string type = "file";              // log-type: "file", "stderr" or "syslog"
  std::string dir = "/var/log/nimbrel/";  // log-dir
  std::string name;                       // the agent's name: file "<name>.log", syslog tag
  int64_t max_size_mb = 50;  // log-max-size, in units of 1,000,000 bytes; 0: no rotation
  int64_t max_backups = 5;   // log-max-backups; 0: keep all
  int64_t level = kInfo;     // log-level
  SyslogOptions syslog;      // test seam: syslog sockets
};

// Opens the destination by type and then sets the level:
//   "file":   UseLogfile(Clean(dir + "/" + name + ".log"), max size, backups,
//             standard error and output captured into the file);
//   "stderr": keeps standard error;
//   "syslog": UseSyslog(name).
// Any other type is a fatal log "illegal value for --log-type:<type>" and a
// failure to open is a fatal log of the error; both exit with status 1.
void OpenByType(const LogSetup& setup);

// The byte limit for a log-max-size in units of 1,000,000 bytes. A product
// beyond the 64-bit range saturates instead of wrapping: such a limit is
// larger than any file can grow, so the saturated value means exactly what
// was asked (no file ever reaches it), while a wrapped one could turn into a
// tiny limit that rotates on every line. Zero and negative sizes stay zero
// or negative: rotation off.
int64_t MaxSizeBytes(int64_t max_size_mb);

// Joins and cleans lexically: "//", "." and ".." collapsed, a trailing
// slash dropped ("/var/log/nimbrel/" + "x.log" -> "/var/log/nimbrel/x.log");
// "" parts are skipped.
std::string JoinPath(std::string_view dir, std::string_view file);

}  // namespace qv::log

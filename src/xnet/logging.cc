// The one place where xnet hands lines to the levelled logger.
#include <cstdio>
#include <cstdlib>

#include "xnet/internal.h"

#if defined(QV_XNET_HAVE_LOG)
#include "log/log.h"
#endif

namespace qv::xnet::internal {

#if defined(QV_XNET_HAVE_LOG)
// The text goes in as an argument, not as the format, so a percent sign in a URL is logged as it
// stands.
void Warn(const std::string& line) { qv::log::Warnf("%s", line); }
void Debug(const std::string& line) { qv::log::Debugf("%s", line); }
void FatalLine(const std::string& line) {
  // The exit below ends the process even if the log call returns.
  qv::log::Fatalln(line);
  std::exit(1);
}
#else
void Warn(const std::string& line) { std::fprintf(stderr, "[WARN] %s\n", line.c_str()); }
void Debug(const std::string&) {}
void FatalLine(const std::string& line) {
  std::fprintf(stderr, "[FATAL] %s\n", line.c_str());
  std::exit(1);
}
#endif

}  // namespace qv::xnet::internal

#include "locking/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/fmt/fmt.h"
#include "core/kit/sys.h"
#include "fatal/fatal.h"
#include "log/log.h"
#include "log/setup.h"

namespace qv::locking {
namespace {

// The lock file, kept open (never closed) so that the lock lasts until exit.
int lockFile = -1;

// Creates path and its missing parents with mode 0755. The error names the
// directory that could not be made: "mkdir /a/b: permission denied".
Status mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return kit::Error("mkdir " + path + ": not a directory");
  }
  std::string parent = path;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  auto slash = parent.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status s = mkdirAll(parent.substr(0, slash)); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return kit::ErrnoError("mkdir " + path, err);
  }
  return Status();
}

}  // namespace

bool IsSupervisorChild() {
  const char* v = std::getenv("__QV_SUPERVISOR");
  bool child = v != nullptr && v[0] != '\0';
  static std::once_flag once;
  std::call_once(once, [child] { log::Debugf("IsSupervisorChild %v", child); });
  return child;
}

Status LockFile_NoBlock(int fd) {
  if (kit::RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0)
    return kit::Error(kit::ErrnoText(errno));
  return Status();
}

Status LockProcess(const std::string& dir, const std::string& name) {
  // Each level of mkdirAll holds its own copy of the path: a directory of
  // many thousand levels took memory by the square of its length.
  if (dir.size() > kMaxLockDirBytes) {
    log::Fatalf("error creating locking directory (%s...): longer than %d bytes",
                dir.substr(0, kMaxLockDirEchoBytes), kMaxLockDirBytes);
  }
  if (Status s = mkdirAll(dir); !s.ok())
    log::Fatalf("error creating locking directory (%s): %s", dir, s);
  std::string path = log::JoinPath(dir, name);
  int fd =
      kit::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400); });
  if (fd < 0) return kit::ErrnoError("open " + path, errno);
  lockFile = fd;
  return LockFile_NoBlock(lockFile).Wrap("lock " + path);
}

void TakeHostLockOrExit(const std::string& lock_dir, std::string_view name, uint64_t host_id) {
  if (IsSupervisorChild()) return;
  Status s = LockProcess(lock_dir, fmt::Sprintf("%s_%d", name, host_id));
  if (s.ok()) return;
  log::StartExitWatchdog(fatal::kExitLocked);
  static constexpr char kMsg[] = "another instance appears to be running\n";
  ssize_t ignored = ::write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
  (void)ignored;
  // The line above is all a second instance would need to hear; when the
  // lock file itself is the problem (a directory left by a root run, no
  // write access), the path and the system's reason tell the operator what
  // to fix.
  log::Warnf("cannot take the process lock: %s", s);
  // Under systemd the log file has taken standard error over from the
  // journal by now, so without this the journal would show only "exit 5"
  // every restart while the reason sat in the log file.
  log::AlsoToJournal(std::string("<3>") + kMsg + "<3>cannot take the process lock: " + s.message() +
                     "\n");
  log::ExitNow(fatal::kExitLocked);
}

}  // namespace qv::locking

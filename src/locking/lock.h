// The per-host process lock and supervisor detection.
//
// At most one agent works for a host ID on a machine unless a supervisor
// started it (environment variable __QV_SUPERVISOR non-empty). Others take
// an exclusive, non-blocking flock on "<lock-dir>/<name>_<host-id>" and keep
// the file open for the life of the process; the system drops the lock when
// the process exits, however it exits. The file stays on disk.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::locking {

// Whether __QV_SUPERVISOR is set to a non-empty value. The first call in
// the process logs "IsSupervisorChild true|false" at DEBUG.
bool IsSupervisorChild();

// The longest lock directory taken: the longest path the system opens. The
// directory comes from any option source, the API's configuration included,
// and is made level by level; a longer one is refused before anything is
// made, with its name cut to its first kMaxLockDirEchoBytes bytes.
inline constexpr size_t kMaxLockDirBytes = PATH_MAX - 1;
inline constexpr size_t kMaxLockDirEchoBytes = 64;

// Creates dir (mode 0755, with parents; a failure, a dir longer than
// kMaxLockDirBytes included, is a fatal log "error creating locking
// directory (<dir>): <error>" and exit 1), opens or creates
// dir/name (mode 0400) and locks it. The open file is kept for the process's
// life. Returns the open or lock failure, naming the file: "open <path>:
// permission denied", "lock <path>: resource temporarily unavailable".
Status LockProcess(const std::string& dir, const std::string& name);

// An exclusive, non-blocking whole-file lock on fd; fails at once when
// another process holds it.
Status LockFile_NoBlock(int fd);

// The lock step of the agent's start-up: unless a supervisor child, take
// the lock "<name>_<host_id>" in lock_dir; on any failure write "another
// instance appears to be running\n" to standard error, log the failure
// (path and system error) at WARN and exit 5.
void TakeHostLockOrExit(const std::string& lock_dir, std::string_view name, uint64_t host_id);

}  // namespace qv::locking

// Who holds a whole-file lock, read from the kernel's table of locks
// (/proc/locks) instead of by trying the lock: a try would, for its
// moment, make an agent that starts at the same time find the lock taken.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/status.h"

namespace qv::docdbcontrolcheck {

// A line of the table is about 60 bytes; 8 MiB is over a hundred thousand
// locks, more than any host holds. A larger table is refused with an error
// that names it, and the check then cannot tell whether the lock is free.
inline constexpr size_t kMaxProcLocksBytes = 8u << 20;
// The table is made by the kernel as it is read; it never waits on anyone.
inline constexpr std::chrono::milliseconds kProcLocksReadTime{2000};

// The processes that hold (not those that wait for) a BSD whole-file lock
// on the file with this device and inode, as the table lists them
// ("1: FLOCK  ADVISORY  WRITE 1234 08:02:131073 0 EOF"; device numbers in
// hexadecimal, the inode in decimal). Lines that do not parse are passed
// over.
std::vector<int64_t> FlockHolders(std::string_view table, dev_t dev, ino_t ino);

// Reads the table at `path` within the bounds above and gives the holders.
Result<std::vector<int64_t>> ReadFlockHolders(const std::string& path, dev_t dev, ino_t ino,
                                              size_t max_bytes = kMaxProcLocksBytes);

}  // namespace qv::docdbcontrolcheck

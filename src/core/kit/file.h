// Reading a small file that comes from outside the process (a configuration
// file, a credentials or token file) whole, without letting it hang or
// swamp the process: it is opened without blocking, so a FIFO that has no
// writer cannot hold up the open; a pipe or a device is waited on only up
// to a time limit; and no more than a byte limit is ever held. A regular
// file never waits. Each caller names its own limits beside its reader.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/kit/status.h"

namespace qv::kit {

// What reading one file gave. At most one of the failures is set.
struct FileRead {
  int open_errno = 0;      // the open failed with this error (ENOENT: there is no such file)
  int read_errno = 0;      // opened, but reading failed (EISDIR: it is a directory)
  bool too_large = false;  // more than max_bytes; bytes is then empty
  bool timed_out = false;  // a pipe or device did not deliver its end within the time limit;
                           // bytes holds what it did deliver
  std::string bytes;       // the whole file when none of the above is set

  // The limits the file was read with, for the error texts.
  size_t max_bytes = 0;
  std::chrono::milliseconds timeout{0};

  bool ok() const { return open_errno == 0 && read_errno == 0 && !too_large && !timed_out; }
  // Only a file that does not exist counts as absent: one that exists and
  // cannot be read is a failure, never a quiet skip.
  bool absent() const { return open_errno == ENOENT; }
  // Ok, or "<name>: <why>", why being "open: permission denied", "read: is
  // a directory", "larger than 64 KiB" or "no end of data within 5s".
  Status Check(std::string_view name) const;
};

// Reads the file at `path` whole under the limits.
FileRead ReadFileBounded(const std::string& path, size_t max_bytes,
                         std::chrono::milliseconds timeout);

// A byte count as the error texts write bounds: "64 KiB", "4 MiB", "100 bytes".
std::string BytesText(size_t n);

// A time limit as the error texts write it: "5s", "400ms".
std::string LimitText(std::chrono::milliseconds d);

}  // namespace qv::kit

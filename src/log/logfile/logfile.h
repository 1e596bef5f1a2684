// The rotating log file: appends lines to one file, renames it to a backup
// named by the UTC minute ("F.20261214.0512", then "F.20261214.0512.1", ...)
// when a write would push it past MaxSize, keeps at most MaxBackups
// backups, reopens the path when the live file was moved or deleted from
// outside (log rotation tools), and can point the process's standard error
// and output at the file so that stray output lands in the log too.
//
// Not thread-safe: the logger's line writer serialises all writes. Writes
// to standard error/output that bypass it reach the descriptor directly and
// are not counted against MaxSize.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/clock.h"
#include "core/kit/status.h"
#include "core/kit/sys.h"

namespace qv::logfile {

struct Options {
  int64_t MaxSize = 0;         // bytes a write may not push the file past; <= 0: no rotation
  int64_t MaxBackups = 0;      // backups kept; <= 0: all
  bool CaptureStderr = false;  // make fd 2 a duplicate of the file
  bool CaptureStdout = false;  // make fd 1 a duplicate of the file
};

// A backup's time stamp ("YYYYMMDD.HHMM") and collision counter (0: none).
struct backupInfo {
  std::string ts;
  int64_t index = 0;
  bool operator==(const backupInfo&) const = default;
};

class logFileWriter {
 public:
  // Makes the writer and opens (creates with mode 0640) the file at once.
  // The wall time of `clock` stamps backup names; the clock must outlive
  // the writer.
  static Result<std::unique_ptr<logFileWriter>> New(std::string path, Options opts,
                                                    kit::Clock& clock = kit::RealClock());
  ~logFileWriter();
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;

  // Checks the file (moved? deleted? full?) and appends p in one write. A
  // failed check (the path cannot be opened) is returned, nothing written.
  Status Write(std::string_view p);
  // Closes the file; a later Write opens the path again. "invalid argument"
  // when no file is open.
  Status Close();

  // The steps behind Write, public for tests.
  Status checkFile(int64_t n);
  void rotate(std::chrono::system_clock::time_point now);
  // Existing backups of this file, newest first.
  std::vector<backupInfo> backups() const;
  std::string backupName(const backupInfo& b) const;

  const std::string& fileName() const { return fileName_; }
  // The open descriptor, -1 while closed.
  int fd() const { return fd_.get(); }

 private:
  logFileWriter(std::string path, Options opts, kit::Clock& clock);

  std::string fileName_;
  kit::UniqueFd fd_;
  dev_t dev_ = 0;  // identity of the file as opened
  ino_t ino_ = 0;
  Options opts_;
  kit::Clock& clock_;
  std::optional<backupInfo> lastBackup_;
};

// Test helper and building block: whether `suffix` (what follows "F.") has
// the backup form "^\d{8}\.\d{4}(?:\.\d+)?$".
bool IsBackupSuffix(std::string_view suffix);

}  // namespace qv::logfile

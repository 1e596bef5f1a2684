#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

namespace qv::logfile {
namespace {

Status pathError(const char* op, const std::string& path, int err) {
  return kit::ErrnoError(std::string(op) + " " + path, err);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsBackupSuffix(std::string_view s) {
  if (s.size() < 13 || !allDigits(s.substr(0, 8)) || s[8] != '.' || !allDigits(s.substr(9, 4)))
    return false;
  if (s.size() == 13) return true;
  return s[13] == '.' && allDigits(s.substr(14));
}

logFileWriter::logFileWriter(std::string path, Options opts, kit::Clock& clock)
    : fileName_(std::move(path)), opts_(opts), clock_(clock) {}

logFileWriter::~logFileWriter() = default;

Result<std::unique_ptr<logFileWriter>> logFileWriter::New(std::string path, Options opts,
                                                          kit::Clock& clock) {
  std::unique_ptr<logFileWriter> w(new logFileWriter(std::move(path), opts, clock));
  if (Status s = w->checkFile(0); !s.ok()) return s;
  return w;
}

Status logFileWriter::Close() {
  if (!fd_.valid()) return kit::Error("invalid argument");
  if (fd_.reset() != 0) return pathError("close", fileName_, errno);
  return Status();
}

Status logFileWriter::Write(std::string_view p) {
  if (Status s = checkFile(static_cast<int64_t>(p.size())); !s.ok()) return s;
  // O_APPEND: one write lands whole at the end, even with the standard
  // descriptors writing to the same file.
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n =
        kit::RetryOnEintr([&] { return ::write(fd_.get(), p.data() + done, p.size() - done); });
    if (n < 0) return pathError("write", fileName_, errno);
    done += static_cast<size_t>(n);
  }
  return Status();
}

Status logFileWriter::checkFile(int64_t n) {
  if (fd_.valid()) {
    struct stat st;
    if (::stat(fileName_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      // Moved or deleted from outside: start a new file at the path.
      fd_.reset();
    } else if (opts_.MaxSize > 0 && static_cast<int64_t>(st.st_size) + n > opts_.MaxSize) {
      fd_.reset();
      rotate(clock_.Wall());
    }
  }
  if (!fd_.valid()) {
    kit::UniqueFd fd(kit::RetryOnEintr([&] {
      return ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    }));
    if (!fd.valid()) return pathError("open", fileName_, errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return pathError("stat", fileName_, errno);
    fd_ = std::move(fd);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Failures are ignored: the log itself still works.
    if (opts_.CaptureStderr) (void)::dup2(fd_.get(), STDERR_FILENO);
    if (opts_.CaptureStdout) (void)::dup2(fd_.get(), STDOUT_FILENO);
  }
  return Status();
}

std::vector<backupInfo> logFileWriter::backups() const {
  std::vector<backupInfo> out;
  std::string dir = ".";
  std::string base = fileName_;
  if (auto slash = fileName_.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : fileName_.substr(0, slash);
    base = fileName_.substr(slash + 1);
  }
  const std::string prefix = base + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    std::string suffix(name.substr(prefix.size()));
    // The wildcard "????????.????*" first, then the exact form.
    if (::fnmatch("????????.????*", suffix.c_str(), FNM_PERIOD) != 0) continue;
    if (!IsBackupSuffix(suffix)) continue;
    backupInfo b;
    b.ts = suffix.substr(0, 13);
    if (suffix.size() > 13) {
      std::string_view idx = std::string_view(suffix).substr(14);
      auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), b.index);
      if (ec != std::errc() || ptr != idx.data() + idx.size()) continue;  // too large to read
      // The next backup in the same minute would need the index after this
      // one, which does not exist: such a file is left alone like one whose
      // index cannot be read.
      if (b.index == std::numeric_limits<int64_t>::max()) continue;
    }
    out.push_back(std::move(b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

std::string logFileWriter::backupName(const backupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index >= 1) name += "." + std::to_string(b.index);
  return name;
}

void logFileWriter::rotate(std::chrono::system_clock::time_point now) {
  std::vector<backupInfo> list;
  bool listed = false;
  if (opts_.MaxBackups > 0) {
    list = backups();
    listed = true;
    if (static_cast<int64_t>(list.size()) >= opts_.MaxBackups) {
      for (size_t i = static_cast<size_t>(opts_.MaxBackups - 1); i < list.size(); ++i)
        (void)::unlink(backupName(list[i]).c_str());
      list.resize(static_cast<size_t>(opts_.MaxBackups - 1));
    }
  }
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  std::string name = fileName_ + "." + stamp;
  if (!lastBackup_) {
    if (!listed) list = backups();
    lastBackup_ = list.empty() ? backupInfo{} : list.front();
  }
  if (lastBackup_->ts == stamp) {
    // The counter has run out within this minute: keep writing to the live
    // file, as after a failed rename, until the next minute gives a new name.
    if (lastBackup_->index == std::numeric_limits<int64_t>::max()) return;
    lastBackup_->index++;
    name += "." + std::to_string(lastBackup_->index);
  } else {
    lastBackup_->ts = stamp;
    lastBackup_->index = 0;
  }
  // A failed rename leaves the live file in place; it is reopened in append
  // mode and the next write tries to rotate again.
  (void)::rename(fileName_.c_str(), name.c_str());
}

}  // namespace qv::logfile

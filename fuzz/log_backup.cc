// The backup-name matcher of the rotating log: every line of the input is a
// file name beside the log (created for real in a scratch directory), the
// writer lists its backups, and the exact-form check is compared with the
// regular expression it stands for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "log/logfile/logfile.h"

using namespace qv;

namespace {

struct Scratch {
  std::string dir;
  std::unique_ptr<logfile::logFileWriter> writer;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-fuzz-log.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) fuzz::Fail("mkdtemp");
    dir = templ;
    auto w = logfile::logFileWriter::New(dir + "/F", {});
    if (!w.ok()) fuzz::Fail("cannot open the log", w.status().message());
    writer = std::move(w).value();
  }
  ~Scratch() {
    writer.reset();
    ::unlink((dir + "/F").c_str());
    ::rmdir(dir.c_str());
  }
};

bool plainName(const std::string& n) {
  return !n.empty() && n.size() <= 200 && n != "." && n != ".." && n != "F" &&
         n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch s;
  static const std::regex kForm(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  std::set<std::string> names;
  for (std::string& line : fuzz::Split(fuzz::AsText(data, size), '\n')) {
    const bool exact = logfile::IsBackupSuffix(line);
    fuzz::Check(exact == std::regex_match(line, kForm), "the exact form disagrees with the regex",
                line);
    // Most lines name a backup of F; a line starting with "!" names a file as it is.
    std::string name = !line.empty() && line[0] == '!' ? line.substr(1) : "F." + line;
    if (plainName(name) && names.size() < 16) names.insert(name);
  }
  std::vector<std::string> made;
  for (const std::string& n : names) {
    const std::string path = s.dir + "/" + n;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      made.push_back(path);
    }
  }
  const auto list = s.writer->backups();
  fuzz::Check(list.size() <= made.size(), "more backups than files");
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& b = list[i];
    fuzz::Check(logfile::IsBackupSuffix(b.ts) && b.ts.size() == 13, "a listed stamp of odd form",
                b.ts);
    fuzz::Check(b.index >= 0, "a negative collision counter");
    if (i > 0) {
      const auto& a = list[i - 1];
      fuzz::Check(a.ts > b.ts || (a.ts == b.ts && a.index >= b.index), "backups out of order");
    }
  }
  for (const std::string& p : made) ::unlink(p.c_str());
  return 0;
}

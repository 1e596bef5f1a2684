/*
 * Picks from the text of a lock table the process ids of the FLOCK entries that match one device
 * and inode. ReadFlockHolders does the bounded read and hands the bytes to FlockHolders, which
 * works on memory alone. A failed read is returned as an error, so an empty list means that no
 * matching holder was found in the text read.
 */
#include "qv-docdb-control-check/proc_locks.h"

#include <sys/sysmacros.h>

#include <charconv>
#include <sstream>

#include "core/kit/file.h"

namespace qv::docdbcontrolcheck {
namespace {

// "08:02:131073" -> major, minor (hexadecimal), inode (decimal).
bool parseDevIno(std::string_view s, unsigned& major_no, unsigned& minor_no, uint64_t& inode) {
  const size_t a = s.find(':');
  if (a == std::string_view::npos) return false;
  const size_t b = s.find(':', a + 1);
  if (b == std::string_view::npos) return false;
  // from_chars stops at the first character it cannot use, so the end test is what rejects "12x".
  auto num = [](std::string_view t, int base, auto& v) {
    auto r = std::from_chars(t.data(), t.data() + t.size(), v, base);
    return r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty();
  };
  return num(s.substr(0, a), 16, major_no) && num(s.substr(a + 1, b - a - 1), 16, minor_no) &&
         num(s.substr(b + 1), 10, inode);
}

}  // namespace

std::vector<int64_t> FlockHolders(std::string_view table, dev_t dev, ino_t ino) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    // A last line without a newline is still parsed, and the step past its end finishes the loop.
    if (end == std::string_view::npos) end = table.size();
    std::istringstream line{std::string(table.substr(start, end - start))};
    start = end + 1;
    std::string id, kind, mode, access, pid, where;
    if (!(line >> id >> kind)) continue;
    // A waiter's line has "->" where a holder's has the lock type.
    if (kind == "->") continue;  // a process waiting for the lock, not holding it
    if (kind != "FLOCK" || !(line >> mode >> access >> pid >> where)) continue;
    unsigned major_no = 0, minor_no = 0;
    uint64_t inode = 0;
    if (!parseDevIno(where, major_no, minor_no, inode)) continue;
    // The numbers are compared in parts: "08:02" matches a device with major 8 and minor 2.
    if (major_no != major(dev) || minor_no != minor(dev) || inode != ino) continue;
    int64_t p = 0;
    auto r = std::from_chars(pid.data(), pid.data() + pid.size(), p);
    if (r.ec != std::errc()) continue;
    out.push_back(p);
  }
  return out;
}

Result<std::vector<int64_t>> ReadFlockHolders(const std::string& path, dev_t dev, ino_t ino,
                                              size_t max_bytes) {
  const kit::FileRead f = kit::ReadFileBounded(path, max_bytes, kProcLocksReadTime);
  if (Status s = f.Check("table of locks " + path); !s.ok()) return s;
  return FlockHolders(f.bytes, dev, ino);
}

}  // namespace qv::docdbcontrolcheck

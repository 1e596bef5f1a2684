// The kernel's table of locks as the configuration checker reads it: any
// text gives a list of holders, never more than the table has lines, each
// one a line that names the file.
#include "qv-docdb-control-check/proc_locks.h"

#include <sys/sysmacros.h>

#include <cstdint>
#include <string_view>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view table = qv::fuzz::AsText(data, size);
  size_t lines = 0;
  for (char c : table) lines += c == '\n' ? 1 : 0;
  if (!table.empty() && table.back() != '\n') ++lines;
  // The device of the seeds (fd:01) and an inode they name.
  const auto holders = qv::docdbcontrolcheck::FlockHolders(table, makedev(0xfd, 0x01), 4242);
  qv::fuzz::Check(holders.size() <= lines, "more holders than lines", table.substr(0, 80));
  return 0;
}

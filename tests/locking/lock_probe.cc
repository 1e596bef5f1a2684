// A small program for the lock tests: each command runs one path of the
// per-host lock in a real process of its own.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "locking/lock.h"
#include "log/log.h"

int main(int argc, char** argv) {
  using namespace qv;
  std::string cmd = argc > 1 ? argv[1] : "";
  auto arg = [&](int i) { return std::string(i < argc ? argv[i] : ""); };
  if (cmd == "lock") {  // dir name host-id: holds the lock until stdin closes
    locking::TakeHostLockOrExit(arg(2), arg(3), std::strtoull(argv[4], nullptr, 10));
    (void)!write(STDOUT_FILENO, "locked\n", 7);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  if (cmd == "supervisor") {  // level
    log::SetLevel(std::atoi(argv[2]));
    bool a = locking::IsSupervisorChild();
    bool b = locking::IsSupervisorChild();
    std::string out = std::string(a ? "true" : "false") + " " + (b ? "true" : "false") + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
    return 0;
  }
  return 2;
}

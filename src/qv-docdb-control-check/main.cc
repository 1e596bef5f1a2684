// qv-docdb-control-check: the agent's configuration checker.
#include <iostream>

#include "qv-docdb-control-check/check.h"
#include "signals/signals.h"

int main(int argc, char** argv) {
  // A report piped into a reader that went away is lost, not a crash.
  qv::signals::IgnoreBrokenPipe();
  return qv::docdbcontrolcheck::Run(qv::docdbcontrolcheck::ProcessInputs(argc, argv), std::cout,
                                    std::cerr);
}

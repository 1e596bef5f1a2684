// qv-docdb-control: the agent's entry point.
#include "common/fatal.h"
#include "qv-docdb-control/agent.h"

int main(int argc, char** argv) {
  qv::common::InstallCrashHandler();
  return qv::common::CatchFailure([&]() -> int { qv::agent::Run(argc, argv); });
}

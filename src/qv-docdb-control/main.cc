// qv-docdb-control: the agent's entry point.
#include "common/fatal.h"
#include "core/kit/signal.h"
#include "qv-docdb-control/config_init.h"

int main(int argc, char** argv) {
  qv::common::InstallCrashHandler();
  return qv::common::CatchFailure([&] {
    const qv::agent::AgentOptions opts = qv::agent::configInit(argc, argv);
    (void)opts;
    // The main task never returns: it waits on a signal that nothing fires.
    qv::kit::Signal never;
    never.Wait();
    return 0;
  });
}

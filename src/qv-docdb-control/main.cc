// qv-docdb-control: the agent's entry point.
#include <malloc.h>

#include "fatal/fatal.h"
#include "qv-docdb-control/agent.h"
#include "signals/signals.h"

int main(int argc, char** argv) {
  // One malloc arena for all tasks: they allocate little, rarely at once,
  // and share one processor most of the time, so per-thread arenas only
  // hold memory that the process never gives back.
  (void)::mallopt(M_ARENA_MAX, 1);
  // A daemon outlives whoever reads its standard error: a write to a vanished
  // reader fails (the line is lost) instead of killing the process.
  qv::signals::IgnoreBrokenPipe();
  // Likewise a log file at the file-size limit: its lines are lost.
  qv::signals::IgnoreFileSizeLimit();
  qv::fatal::InstallCrashHandler();
  return qv::fatal::CatchFailure([&]() -> int { qv::docdbcontrol::Run(argc, argv); });
}

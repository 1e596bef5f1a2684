// A stand-in agent for the shutdown tests: installs signal handling with an
// event sender and a clean-up whose behaviour the first argument picks, says
// "ready" on stdout, and waits to be signalled.
//
//   signals_probe quick|hang-event|hang-cleanup|hang-log|panic-cleanup|dirty|twice
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/kit/task.h"
#include "log/log.h"
#include "signals/signals.h"

using namespace std::chrono_literals;

// Present in sanitizer builds only: where the sanitizer writes its reports.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "quick";
  if (mode == "hang-log") {
    // Standard error, where the log goes, becomes a full pipe that nobody
    // reads: every line written from now on blocks.
    int fds[2];
    if (pipe(fds) != 0) return 2;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(fds[1], block, sizeof block) > 0) {
    }
    fcntl(fds[1], F_SETFL, 0);
    // A sanitizer's report keeps going to the test's pipe: written to the
    // full one it would block, and the probe would hang instead of failing.
    if (__sanitizer_set_report_fd != nullptr) {
      __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(dup(STDERR_FILENO))));
    }
    dup2(fds[1], STDERR_FILENO);
  }
  qv::signals::Options o;
  o.name = "qv-docdb-control";
  o.version = "1.8.284";
  o.limit = std::chrono::milliseconds(mode.rfind("hang", 0) == 0 ? 1500 : 5500);
  o.send_shutdown_event = [mode](const std::string& message) {
    std::fprintf(stderr, "event: %s\n", message.c_str());
    if (mode == "hang-event") std::this_thread::sleep_for(1h);
  };
  o.cleanup = [mode](int, qv::signals::Stage& stage) {
    stage.Set(std::string("ticker"));
    if (mode == "panic-cleanup") throw std::runtime_error("cleanup exploded");
    stage.Set(std::string("sendToAggrExited"));
    if (mode == "hang-cleanup") std::this_thread::sleep_for(1h);
    if (mode == "slow-cleanup") std::this_thread::sleep_for(300ms);
    return mode != "dirty";
  };
  if (mode == "twice") {
    qv::kit::Task::Start("first", [o] { qv::signals::HandleSignals(o); }).Detach();
    std::this_thread::sleep_for(200ms);
    qv::signals::HandleSignals(o);  // raises: installed already
  }
  o.on_installed = [] {
    std::printf("ready\n");
    std::fflush(stdout);
  };
  qv::signals::HandleSignals(o);
}

// Costs of one round of kit::Loop: the work the loop's own thread does each
// time it wakes, with N idle watched sources beside the one that woke it.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/kit/loop.h"
#include "core/kit/queue.h"
#include "core/kit/signal.h"

namespace qv::kit {
namespace {

using namespace std::chrono_literals;

// N sources that never become ready, watched by `loop`, as the agent's
// loop watches its subscribers' queues and stop signals between ticks.
std::vector<std::unique_ptr<Signal>> watchIdle(Loop& loop, int64_t n) {
  std::vector<std::unique_ptr<Signal>> idle;
  for (int64_t i = 0; i < n; ++i) {
    idle.push_back(std::make_unique<Signal>());
    loop.Watch(*idle.back(), [] {});
  }
  return idle;
}

// The thread's user and system CPU time (the kernel splits the two by
// sampling, so the split wants a run of a second or more).
struct cpuTimes {
  double user_ns;
  double sys_ns;
};
cpuTimes threadCpu() {
  rusage u{};
  (void)::getrusage(RUSAGE_THREAD, &u);
  auto ns = [](const timeval& t) { return double(t.tv_sec) * 1e9 + double(t.tv_usec) * 1e3; };
  return {ns(u.ru_utime), ns(u.ru_stime)};
}

// One iteration is one timer wake-up: the timer re-arms itself a
// microsecond ahead, so each round the loop goes to sleep and wakes at the
// deadline. The thread's CPU time is what a wake-up costs, mostly the
// kernel's sleep and wake; the counters split off the user-space part, the
// loop's own. The timer slack is cut to 1 ns so that the wall time is not
// mostly the kernel's default 50 µs of slack.
void BM_LoopTimerWakeUp(benchmark::State& state) {
  (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Loop loop;
  auto idle = watchIdle(loop, state.range(0));
  std::function<void()> tick = [&] {
    if (!state.KeepRunning()) {
      loop.Quit();
      return;
    }
    loop.At(loop.clock().Steady() + 1us, tick);
  };
  loop.At(loop.clock().Steady(), tick);
  const cpuTimes before = threadCpu();
  loop.Run();
  const cpuTimes after = threadCpu();
  state.counters["user_ns"] =
      benchmark::Counter(after.user_ns - before.user_ns, benchmark::Counter::kAvgIterations);
  state.counters["sys_ns"] =
      benchmark::Counter(after.sys_ns - before.sys_ns, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoopTimerWakeUp)->Arg(1)->Arg(8);

// One iteration is one round in which the loop does not sleep: a watched
// queue's callback takes its item and puts the next one, so the source is
// ready again at once. This is the loop's own user-space work per round
// (the wait finds a source ready, the sources are served).
void BM_LoopRoundWithoutSleep(benchmark::State& state) {
  Loop loop;
  auto idle = watchIdle(loop, state.range(0));
  Queue<int> self(1);
  (void)self.TryPut(0);
  loop.Watch(self, [&] {
    auto v = self.TryTake();
    if (!state.KeepRunning()) {
      loop.Quit();
      return;
    }
    (void)self.TryPut(*v + 1);
  });
  loop.Run();
}
BENCHMARK(BM_LoopRoundWithoutSleep)->Arg(1)->Arg(8);

// One iteration is a round trip from another thread: it puts into a queue
// the loop watches, the loop's callback answers through a second queue that
// the thread takes from. Real time: the loop's thread sleeps in between.
void BM_LoopQueueWakeUpFromThread(benchmark::State& state) {
  Loop loop;
  auto idle = watchIdle(loop, state.range(0));
  Queue<int> ping(1), pong(1);
  loop.Watch(ping, [&] {
    if (auto v = ping.TryTake()) (void)pong.TryPut(*v);
  });
  std::thread runner([&] { loop.Run(); });
  int i = 0;
  for (auto _ : state) {
    (void)ping.Put(i++);
    benchmark::DoNotOptimize(pong.Take());
  }
  loop.Quit();
  runner.join();
}
BENCHMARK(BM_LoopQueueWakeUpFromThread)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace qv::kit

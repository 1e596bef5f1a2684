// Hand-off costs of the kit's queue: one item to another task and back.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/kit/queue.h"
#include "core/kit/select.h"
#include "core/kit/signal.h"

namespace qv::kit {
namespace {

// Ping-pong between two tasks over two queues of capacity 1; one iteration
// is one Put/Take round trip.
void BM_QueueRoundTrip(benchmark::State& state) {
  Queue<int> ping(1), pong(1);
  std::thread echo([&] {
    while (auto v = ping.Take()) {
      if (!pong.Put(*v)) return;
    }
  });
  int i = 0;
  for (auto _ : state) {
    ping.Put(i++);
    benchmark::DoNotOptimize(pong.Take());
  }
  ping.Close();
  pong.Close();
  echo.join();
}
BENCHMARK(BM_QueueRoundTrip)->UseRealTime();

// The same round trip with the echoing task waiting through WaitAny on its
// queue and a stop signal, as the agent's loops do.
void BM_QueueRoundTripWaitAny(benchmark::State& state) {
  Queue<int> ping(1), pong(1);
  Signal stop;
  std::thread echo([&] {
    while (WaitAny({&stop, &ping}) == 1) {
      auto v = ping.TryTake();
      if (v && !pong.Put(*v)) return;
    }
  });
  int i = 0;
  for (auto _ : state) {
    ping.Put(i++);
    benchmark::DoNotOptimize(pong.Take());
  }
  stop.Fire();
  pong.Close();
  echo.join();
}
BENCHMARK(BM_QueueRoundTripWaitAny)->UseRealTime();

// Uncontended non-blocking put and take on one task.
void BM_QueueTryPutTryTake(benchmark::State& state) {
  Queue<int> q(1);
  for (auto _ : state) {
    (void)q.TryPut(1);
    benchmark::DoNotOptimize(q.TryTake());
  }
}
BENCHMARK(BM_QueueTryPutTryTake);

}  // namespace
}  // namespace qv::kit

BENCHMARK_MAIN();

/*
 * Subscribes each collector to its ticker at once and hands back a closure that runs the
 * collector's blocking loop, then leaves the ticker when that loop returns. The status record and
 * the subscription are made in the caller's call, before the closure runs, and the closure shares
 * them through captured pointers. The sample queue is captured by reference, so it must outlive
 * the closure.
 */
#include "collectors/collectors.h"

namespace qv::collectors {
namespace {

// Leaves the ticker's registry on every way out of a task body.
struct Unsubscriber {
  std::shared_ptr<polytick::Subscriber> sub;
  ~Unsubscriber() { sub->Unsubscribe(); }
};

}  // namespace

std::function<void()> ApiTrafficTask(SampleQueue& samples, uint64_t hostId, std::string agentName,
                                     std::shared_ptr<polytick::Ticker> ticker, StatsSource stats) {
  auto status = taskstatus::StartWithTimeout(kApiTrafficName, std::chrono::nanoseconds(0));
  auto sub = ticker->Subscribe(kApiTrafficName);
  return
      [&samples, hostId, agentName = std::move(agentName), status, sub, stats = std::move(stats)] {
        // Declared first, so the exit is recorded after the unsubscribe.
        auto exit = status->Exit();
        Unsubscriber leave{sub};
        // An empty std::function tests false, and then the overload without a stats source is
        // used.
        if (stats) {
          GetApiTraffic(samples, hostId, agentName, sub->C(), *status, stats);
        } else {
          GetApiTraffic(samples, hostId, agentName, sub->C(), *status);
        }
      };
}

std::function<void()> MissedMultiticksTask(SampleQueue& samples, uint64_t hostId,
                                           std::string agentName,
                                           std::shared_ptr<polytick::Ticker> ticker,
                                           MissedTicksOptions opts) {
  auto status = taskstatus::StartWithTimeout(kMissedMultiticksName, std::chrono::nanoseconds(0));
  auto dry = ticker->DrySubscribe(kMissedMultiticksName);
  return [&samples, hostId, agentName = std::move(agentName), status, dry, ticker,
          opts = std::move(opts)] {
    auto exit = status->Exit();
    Unsubscriber leave{dry};
    // The braces make a list of one ticker, so the meter's refusal of an empty list cannot arise
    // here.
    GetMissedMultiticks(samples, hostId, agentName, {ticker}, opts);
  };
}

}  // namespace qv::collectors

#include <algorithm>
#include <stdexcept>

#include "core/kit/select.h"
#include "core/ts/ts.h"
#include "collectors/collectors.h"

namespace qv::collectors {

namespace {
// The ticker's own total in DroppedDetails(); never a subscriber.
constexpr std::string_view kTickerEntry = "ticker";

// Waits for the collector's next tick at `next`. Returns false instead, and
// early, once every watched ticker is stopped: the tick would end the
// collector without a sample anyway, and shutdown waits for this collector,
// so there is no point in sleeping out the rest of the second.
bool waitForTick(const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                 kit::Clock& clock, kit::Clock::SteadyTime next) {
  for (;;) {
    std::vector<kit::Waitable*> running;
    for (const auto& t : tickers) {
      if (!t->Stopped()) running.push_back(&t->StopCh());
    }
    if (running.empty()) return false;
    if (clock.WaitAny(running, next) == kit::kTimedOut) return true;
  }
}
}  // namespace

void GetMissedMultiticks(SampleQueue& samples, uint64_t hostId, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers,
                         const MissedTicksOptions& opts) {
  if (tickers.empty()) throw std::invalid_argument("GetMissedMultiticks: no tickers to watch");
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".";
  struct Watched {
    int64_t lastTotal = 0;
    bool seenStopped = false;
  };
  std::vector<Watched> watched(tickers.size());
  std::size_t running = tickers.size();

  const auto period = std::max(opts.period, std::chrono::nanoseconds(1));
  kit::Clock& clock = *opts.clock;
  auto next = clock.Steady() + period;
  for (;;) {
    if (!waitForTick(tickers, clock, next)) return;
    // Ticks that passed while the queue was full are lost, not made up.
    const auto now = clock.Steady();
    while (next <= now) next += period;
    const auto t = clock.Wall();

    telemetry::Sample sample{hostId, ts::FromTime(t), {}};
    int64_t sum = 0;
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      polytick::Ticker& tk = *tickers[i];
      const int64_t total = tk.Dropped();
      Watched& w = watched[i];
      if (!w.seenStopped) {
        if (tk.Stopped()) {
          w.seenStopped = true;
          if (--running == 0) return;
        }
        if (total != w.lastTotal) {
          w.lastTotal = total;
          for (const auto& [name, count] : tk.DroppedDetails()) {
            if (count == 0 || name == kTickerEntry) continue;
            const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
            if (scrubbed.empty()) continue;
            sample.Put({prefix + scrubbed + ".dropped_ticks", static_cast<double>(count),
                        telemetry::kTypeGauge});
          }
        }
      }
      sum += total;
    }
    sample.Put({prefix + "dropped_ticks", static_cast<double>(sum), telemetry::kTypeCounter});
    if (!samples.Put(std::move(sample))) return;
  }
}

}  // namespace qv::collectors

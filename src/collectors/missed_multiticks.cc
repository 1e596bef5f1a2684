#include <algorithm>
#include <stdexcept>

#include "collectors/collectors.h"
#include "collectors/meters.h"
#include "core/kit/select.h"
#include "core/ts/ts.h"

namespace qv::collectors {
namespace internal {
namespace {
// The ticker's own total in DroppedDetails(); never a subscriber.
constexpr std::string_view kTickerEntry = "ticker";
}  // namespace

MissedTicksMeter::MissedTicksMeter(uint64_t hostId, std::string_view agentName,
                                   std::vector<std::shared_ptr<polytick::Ticker>> tickers)
    : hostId_(hostId),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(agentName) + "."),
      tickers_(std::move(tickers)),
      watched_(tickers_.size()),
      running_(tickers_.size()) {
  if (tickers_.empty()) throw std::invalid_argument("GetMissedMultiticks: no tickers to watch");
}

bool MissedTicksMeter::AllStopped() const {
  return std::all_of(tickers_.begin(), tickers_.end(), [](const auto& t) { return t->Stopped(); });
}

std::optional<telemetry::Sample> MissedTicksMeter::Measure(polytick::TimePoint t) {
  telemetry::Sample sample{hostId_, ts::FromTime(t), {}};
  int64_t sum = 0;
  for (std::size_t i = 0; i < tickers_.size(); ++i) {
    polytick::Ticker& tk = *tickers_[i];
    const int64_t total = tk.Dropped();
    watched& w = watched_[i];
    if (!w.seenStopped) {
      if (tk.Stopped()) {
        w.seenStopped = true;
        if (--running_ == 0) return std::nullopt;
      }
      if (total != w.lastTotal) {
        w.lastTotal = total;
        for (const auto& [name, count] : tk.DroppedDetails()) {
          if (count == 0 || name == kTickerEntry) continue;
          const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
          if (scrubbed.empty()) continue;
          sample.Put({prefix_ + scrubbed + ".dropped_ticks", static_cast<double>(count),
                      telemetry::kTypeGauge});
        }
      }
    }
    sum += total;
  }
  sample.Put({prefix_ + "dropped_ticks", static_cast<double>(sum), telemetry::kTypeCounter});
  return sample;
}

}  // namespace internal

namespace {
// Waits for the collector's next tick at `next`. Returns false instead, and
// early, once every watched ticker is stopped: the tick would end the
// collector without a sample anyway, and shutdown waits for this collector,
// so there is no point in sleeping out the rest of the second.
bool waitForTick(const std::vector<std::shared_ptr<polytick::Ticker>>& tickers, kit::Clock& clock,
                 kit::Clock::SteadyTime next) {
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
  internal::MissedTicksMeter meter(hostId, agentName, tickers);
  const auto period = std::max(opts.period, std::chrono::nanoseconds(1));
  kit::Clock& clock = *opts.clock;
  auto next = clock.Steady() + period;
  for (;;) {
    if (!waitForTick(tickers, clock, next)) return;
    // Ticks that passed while the queue was full are lost, not made up.
    const auto now = clock.Steady();
    while (next <= now) next += period;
    std::optional<telemetry::Sample> sample = meter.Measure(clock.Wall());
    if (!sample || !samples.Put(std::move(*sample))) return;
  }
}

}  // namespace qv::collectors

// What the collectors measure, apart from how they wait: the same meters
// run on a collector's own task (GetApiTraffic, GetMissedMultiticks) and as
// tasks on a kit::Loop (StartApiTraffic, StartMissedMultiticks). Internal to
// src/collectors/.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collectors.h"

namespace qv::collectors::internal {

// One GetApiTraffic sample per tick. The names are built once: only a path
// segment seen for the first time adds one; the counters are read into the
// same Stats every time.
class ApiTrafficMeter {
 public:
  ApiTrafficMeter(uint64_t hostId, std::string_view agentName, StatsSource stats);
  telemetry::Sample Measure(polytick::TimePoint t);

 private:
  const std::string& segmentName(const std::string& segment);

  const uint64_t hostId_;
  const StatsSource stats_;
  const std::string prefix_;
  const std::string reqCountName_;
  const std::string bytesSentName_;
  std::map<std::string, std::string, std::less<>> segmentNames_;
  apiclient::Stats s_;
  // The totals as of the last increase reported; an increase is sent only
  // when a total grew.
  uint64_t lastBytes_ = 0;
  uint64_t lastRequests_ = 0;
};

// One GetMissedMultiticks sample per tick of the collector's own timer, or
// none once every watched ticker has been seen stopped (the collector then
// ends).
class MissedTicksMeter {
 public:
  // `tickers` must not be empty (std::invalid_argument).
  MissedTicksMeter(uint64_t hostId, std::string_view agentName,
                   std::vector<std::shared_ptr<polytick::Ticker>> tickers);
  std::optional<telemetry::Sample> Measure(polytick::TimePoint t);
  // Whether every watched ticker is stopped now.
  bool AllStopped() const;
  const std::vector<std::shared_ptr<polytick::Ticker>>& Tickers() const { return tickers_; }

 private:
  struct watched {
    int64_t lastTotal = 0;
    bool seenStopped = false;
  };
  const uint64_t hostId_;
  const std::string prefix_;
  const std::vector<std::shared_ptr<polytick::Ticker>> tickers_;
  std::vector<watched> watched_;
  std::size_t running_;
};

}  // namespace qv::collectors::internal

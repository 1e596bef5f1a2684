// Telemetry records: the samples the self-monitoring collectors measure, the
// flat observations the wire encoders take, the metric-type codes and the
// rule that makes any text a legal component of a dotted metric name.
//
// A Sample is handed over whole (by value) through the telemetry queue; from
// then on its Points belong to the receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::telemetry {

// Whole seconds since the Unix epoch (UTC), as on the wire.
using Ts = std::uint32_t;

// Metric-type codes, one ASCII letter each.
inline constexpr std::uint8_t kTypeCounter = 'c';       // increases, counts
inline constexpr std::uint8_t kTypeDistribution = 'd';  // running totals
inline constexpr std::uint8_t kTypeGauge = 'g';         // current levels
inline constexpr std::uint8_t kTypeTiming = 't';        // written in microseconds

struct Specimen {
  std::string Name;  // the full dotted metric name
  double Value = 0;
  std::uint8_t Type = kTypeCounter;

  friend bool operator==(const Specimen&, const Specimen&) = default;
};

// One batch of metrics measured for one host at one second. The key of
// Points and the specimen's Name are the same text.
struct Sample {
  std::uint64_t Host = 0;
  Ts Timestamp = 0;
  std::map<std::string, Specimen> Points;

  // Stores s under its own name, replacing an earlier value.
  void Put(Specimen s) {
    std::string key = s.Name;
    Points.insert_or_assign(std::move(key), std::move(s));
  }
  std::size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.find(std::string(name)) != Points.end(); }
};

// One metric of one sample, flattened.
struct Observation {
  std::uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  std::uint8_t Type = kTypeCounter;
  Ts Timestamp = 0;
  double Rate = 0;  // always 0 in this agent

  friend bool operator==(const Observation&, const Observation&) = default;
};

// Lower-cases ASCII letters, keeps digits and '?', and turns every run of
// other bytes into one '_' (none at the start). Never longer than the input.
std::string ScrubMetricNameComponent(std::string_view text);

// One observation per entry of the sample's Points, in map order, each with
// the sample's host and time stamp.
std::vector<Observation> GetObservations(const Sample& sample);

}  // namespace qv::telemetry

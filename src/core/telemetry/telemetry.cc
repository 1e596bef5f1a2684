/*
 * Turns a sample's map of metrics into a flat list and cleans text for use in metric names, with
 * no state kept between calls.
 */
#include "core/telemetry/telemetry.h"

namespace qv::telemetry {

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(ch);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      // Separators collapse into one underscore; leading ones vanish.
      out.push_back('_');
    }
  }
  // A trailing run of separators keeps its underscore: "CPU %" gives "cpu_".
  return out;
}

std::vector<Observation> GetObservations(const Sample& sample) {
  std::vector<Observation> out;
  out.reserve(sample.Points.size());
  for (const auto& [key, s] : sample.Points) {
    // The name is taken from the specimen, not from the map key.
    out.push_back(Observation{sample.Host, s.Name, s.Value, s.Type, sample.Timestamp, 0});
  }
  return out;
}

}  // namespace qv::telemetry

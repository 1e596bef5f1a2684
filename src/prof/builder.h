// Writing profiles in the standard profile format: a gzip-compressed
// protocol-buffer `Profile` (sample types, samples, locations, functions,
// mappings and a string table whose first entry is the empty string).
//
//   ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
//   10'000'000); b.AddSample(stack, {3, 30'000'000}); Result<std::string> gz = b.Gzip();
//
// Stacks are program counters, innermost first, each pointing into the
// instruction it names (callers pass a return address minus one). Frames
// outside every executable mapping (a walk that read something other than
// a return address) are left out. Each location is named in the process
// where that is cheap (see symbols.h) and grouped with the other addresses
// of its function; the rest are left as addresses. A mapping claims its
// functions are named only when every one of its locations is, so that
// offline tools name the others from the debugging symbols found by the
// mapping's build ID. Not thread-safe; one builder per profile.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kit/status.h"
#include "prof/symbols.h"

namespace qv::prof {

struct ValueType {
  std::string type;
  std::string unit;
};

struct Label {
  std::string key;
  std::string value;
};

class ProfileBuilder {
 public:
  ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type, int64_t period);

  // One sample. values has one entry per sample type. Leading frames whose
  // function belongs to the profiler itself are left out.
  void AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values,
                 const std::vector<Label>& labels = {});

  void SetTime(int64_t time_nanos, int64_t duration_nanos) {
    time_nanos_ = time_nanos;
    duration_nanos_ = duration_nanos;
  }

  // The protocol-buffer bytes, and the same compressed with gzip.
  std::string Encode();
  Result<std::string> Gzip();

 private:
  struct sample {
    std::vector<uint64_t> locations;
    std::vector<int64_t> values;
    std::vector<std::pair<int64_t, int64_t>> labels;  // key, value string ids
  };
  struct location {
    uint64_t mapping;  // 1-based index into mappings_
    uintptr_t address;
    uint64_t function;  // 0: not named here
  };
  struct function {
    int64_t name;
    int64_t system_name;
  };

  int64_t str(std::string_view s);
  // The location id of pc, looking it up the first time; 0 for a frame
  // outside every mapping. *ours: the frame belongs to the profiler.
  uint64_t locationOf(uintptr_t pc, bool* ours);
  const std::vector<Mapping>& mappings();

  std::vector<ValueType> sample_types_;
  ValueType period_type_;
  int64_t period_;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t> string_ids_;
  std::vector<sample> samples_;
  std::shared_ptr<const std::vector<Mapping>> mappings_;
  std::vector<location> locations_;
  std::unordered_map<uintptr_t, std::pair<uint64_t, bool>> location_ids_;
  std::vector<function> functions_;
  std::unordered_map<std::string, uint64_t> function_ids_;
};

}  // namespace qv::prof

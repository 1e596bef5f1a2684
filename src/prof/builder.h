// Writing profiles in the standard profile format: a gzip-compressed
// protocol-buffer `Profile` (sample types, samples, locations, functions,
// mappings and a string table whose first entry is the empty string).
//
//   ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"}, 10'000'000);
//   b.AddSample(stack, {3, 30'000'000});
//   Result<std::string> gz = b.Gzip();
//
// Stacks are program counters, innermost first, each pointing into the
// instruction it names (callers pass a return address minus one). The
// builder symbolizes them in-process (function names, demangled) and lists
// the process's executable mappings with their GNU build IDs, so that
// offline tools can symbolize again. Not thread-safe; one builder per
// profile.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kit/status.h"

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
    uint64_t mapping;
    uintptr_t address;
    uint64_t function;
  };
  struct function {
    int64_t name;
    int64_t system_name;
    int64_t filename;
  };

  int64_t str(std::string_view s);
  // The location id of pc, symbolizing it the first time; 0 for a frame of
  // the profiler itself.
  uint64_t locationOf(uintptr_t pc, bool* ours);

  std::vector<ValueType> sample_types_;
  ValueType period_type_;
  int64_t period_;
  int64_t time_nanos_ = 0;
  int64_t duration_nanos_ = 0;
  std::vector<std::string> strings_;
  std::unordered_map<std::string, int64_t> string_ids_;
  std::vector<sample> samples_;
  std::vector<location> locations_;
  std::unordered_map<uintptr_t, std::pair<uint64_t, bool>> location_ids_;
  std::vector<function> functions_;
  std::map<std::string, uint64_t> function_ids_;
};

// One executable mapping of this process.
struct Mapping {
  uintptr_t start = 0;
  uintptr_t limit = 0;
  uint64_t offset = 0;
  std::string file;
  std::string build_id;  // lower-case hex, empty when the file has none
};

// The executable file mappings of this process, from /proc/self/maps.
std::vector<Mapping> ExecutableMappings();

// The function containing pc: its demangled name ("" when no symbol covers
// it) and the file of its module.
struct Symbol {
  std::string name;
  std::string mangled;
  std::string module;
  uintptr_t module_base = 0;
};
Symbol Symbolize(uintptr_t pc);

}  // namespace qv::prof

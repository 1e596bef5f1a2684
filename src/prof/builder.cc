/*
 * Turns stacks of program counters into numbered tables and writes them out as one protocol-buffer
 * message. AddSample passes each program counter through locationOf, which looks up the mapping
 * and symbol only the first time it meets an address. Mapping, location and function ids are
 * positions in their tables plus one, so that zero can mean none, while string ids are plain
 * positions. Encode interns the remaining strings, then writes every table, and Gzip compresses
 * what Encode returns.
 */
#include "prof/builder.h"

#include <algorithm>

#include "core/codec/bytes.h"

namespace qv::prof {
namespace {

// Field numbers of profile.proto.
namespace field {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11, kPeriod = 12;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3;
constexpr int kLabelKey = 1, kLabelStr = 2;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4,
              kMappingFilename = 5, kMappingBuildId = 6, kMappingHasFunctions = 7;
constexpr int kLocationId = 1, kLocationMappingId = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunctionId = 1;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3;
}  // namespace field

constexpr int kWireVarint = 0, kWireBytes = 2;

// A protocol-buffer message under construction: fields appended in order.
class pbWriter {
 public:
  // Seven bits go out per byte, lowest first, and the top bit is set on all bytes but the last:
  // 300 becomes 0xAC 0x02. Zero still takes one byte.
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  // The wire type fills the low three bits, so field 6 holding bytes gives 6 * 8 + 2 = 50.
  void Tag(int field, int wire) { Varint((uint64_t(field) << 3) | wire); }
  // Integer fields: zero is the default and is left out.
  void Int(int field, int64_t v) {
    if (v == 0) return;
    Tag(field, kWireVarint);
    // A negative value is written as its 64-bit two's complement and takes ten bytes.
    Varint(static_cast<uint64_t>(v));
  }
  void Bool(int field, bool v) { Int(field, v ? 1 : 0); }
  // Unlike Int, this writes an empty value too. The string table depends on it: dropping its empty
  // first entry would shift the id of each later string.
  void Bytes(int field, std::string_view b) {
    Tag(field, kWireBytes);
    Varint(b.size());
    out_.append(b);
  }
  // An embedded message; written even when empty.
  void Message(int field, const pbWriter& m) { Bytes(field, m.out_); }
  template <class T>
  void Packed(int field, const std::vector<T>& vs) {
    // Zeros inside the list are kept, because a value's position tells which sample type it
    // belongs to: {0, 5} is written as the two bytes 00 05.
    if (vs.empty()) return;
    pbWriter inner;
    for (T v : vs) inner.Varint(static_cast<uint64_t>(v));
    Bytes(field, inner.out_);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

pbWriter valueType(int64_t type, int64_t unit) {
  pbWriter w;
  w.Int(field::kValueTypeType, type);
  w.Int(field::kValueTypeUnit, unit);
  return w;
}

// These are prefix matches, so "operator new" covers "operator new[]" as well.
bool isProfilerFrame(const std::string& name) {
  return name.starts_with("qv::prof::") || name.starts_with("operator new") ||
         name.starts_with("qv::kit::hooks::");
}

}  // namespace

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type,
                               int64_t period)
    : sample_types_(std::move(sample_types)),
      period_type_(std::move(period_type)),
      period_(period) {
  // The empty string must get id 0: Int leaves zero out, and a reader then takes the missing field
  // as string 0.
  str("");
}

int64_t ProfileBuilder::str(std::string_view s) {
  // The size before insertion is the index the new string is about to get, so the map and strings_
  // must grow together.
  auto [it, fresh] = string_ids_.try_emplace(std::string(s), static_cast<int64_t>(strings_.size()));
  if (fresh) strings_.emplace_back(s);
  return it->second;
}

const std::vector<Mapping>& ProfileBuilder::mappings() {
  // The list is fetched once and kept, since locations_ stores indices into it and Encode must
  // number the same list.
  if (!mappings_) mappings_ = CurrentMappings();
  return *mappings_;
}

uint64_t ProfileBuilder::locationOf(uintptr_t pc, bool* ours) {
  if (auto it = location_ids_.find(pc); it != location_ids_.end()) {
    *ours = it->second.second;
    return it->second.first;
  }
  const std::vector<Mapping>& ms = mappings();
  const Mapping* m = MappingOf(ms, pc);
  if (m == nullptr) {
    *ours = false;
    // A miss is remembered as well, so a stray address that recurs is not searched for again.
    location_ids_[pc] = {0, false};
    return 0;
  }
  Symbol sym = Symbolize(pc);
  *ours = !sym.name.empty() && isProfilerFrame(sym.name);
  uint64_t fn = 0;
  if (!sym.name.empty()) {
    // Functions are keyed by name, so addresses with the same name share one entry, which keeps
    // the mangled name seen first.
    auto [fit, fresh] = function_ids_.try_emplace(sym.name, functions_.size() + 1);
    if (fresh) functions_.push_back({str(sym.name), str(sym.mangled)});
    fn = fit->second;
  }
  // m points into ms, so the subtraction gives its index; the first mapping gets id 1.
  locations_.push_back({static_cast<uint64_t>(m - ms.data()) + 1, pc, fn});
  uint64_t id = locations_.size();
  location_ids_[pc] = {id, *ours};
  return id;
}

void ProfileBuilder::AddSample(std::span<const uintptr_t> stack, std::span<const int64_t> values,
                               const std::vector<Label>& labels) {
  sample s;
  bool leading = true;
  for (uintptr_t pc : stack) {
    bool ours = false;
    uint64_t id = locationOf(pc, &ours);
    // A frame outside every mapping does not end the leading run. With P for a profiler frame, the
    // stack {outside, P, A, P} is kept as {A, P}: once A is stored, later profiler frames stay.
    if (id == 0 || (leading && ours)) continue;
    leading = false;
    s.locations.push_back(id);
  }
  s.values.assign(values.begin(), values.end());
  for (const Label& l : labels) s.labels.emplace_back(str(l.key), str(l.value));
  samples_.push_back(std::move(s));
}

std::string ProfileBuilder::Encode() {
  pbWriter p;
  std::vector<std::pair<int64_t, int64_t>> types;
  // Every call to str must come before the string table is written below, or its id would point
  // past the table's end.
  for (const ValueType& t : sample_types_) types.emplace_back(str(t.type), str(t.unit));
  int64_t ptype = str(period_type_.type), punit = str(period_type_.unit);

  // A mapping says its functions are named only when all of its locations
  // are: tools name none of a mapping's locations once it says so.
  const std::vector<Mapping>& ms = mappings();
  std::vector<int64_t> mapping_files, mapping_ids;
  for (const Mapping& m : ms) {
    mapping_files.push_back(str(m.file));
    mapping_ids.push_back(str(m.build_id));
  }
  std::vector<int> located(ms.size()), unnamed(ms.size());
  for (const location& l : locations_) {
    // Stored locations have a mapping id of at least 1, as locationOf returns before storing an
    // unmapped address, so the subtraction cannot wrap.
    located[l.mapping - 1]++;
    if (l.function == 0) unnamed[l.mapping - 1]++;
  }

  for (auto [t, u] : types) p.Message(field::kSampleType, valueType(t, u));
  for (const sample& s : samples_) {
    pbWriter w;
    w.Packed(field::kSampleLocationId, s.locations);
    w.Packed(field::kSampleValue, s.values);
    for (auto [k, v] : s.labels) {
      pbWriter l;
      l.Int(field::kLabelKey, k);
      l.Int(field::kLabelStr, v);
      w.Message(field::kSampleLabel, l);
    }
    p.Message(field::kSample, w);
  }
  for (size_t i = 0; i < ms.size(); ++i) {
    pbWriter w;
    w.Int(field::kMappingId, static_cast<int64_t>(i + 1));
    // Addresses pass through int64_t and back to uint64_t with their bits unchanged.
    w.Int(field::kMappingStart, static_cast<int64_t>(ms[i].start));
    w.Int(field::kMappingLimit, static_cast<int64_t>(ms[i].limit));
    w.Int(field::kMappingOffset, static_cast<int64_t>(ms[i].offset));
    w.Int(field::kMappingFilename, mapping_files[i]);
    w.Int(field::kMappingBuildId, mapping_ids[i]);
    w.Bool(field::kMappingHasFunctions, located[i] > 0 && unnamed[i] == 0);
    p.Message(field::kMapping, w);
  }
  for (size_t i = 0; i < locations_.size(); ++i) {
    pbWriter w;
    w.Int(field::kLocationId, static_cast<int64_t>(i + 1));
    w.Int(field::kLocationMappingId, static_cast<int64_t>(locations_[i].mapping));
    w.Int(field::kLocationAddress, static_cast<int64_t>(locations_[i].address));
    if (locations_[i].function != 0) {
      pbWriter line;
      line.Int(field::kLineFunctionId, static_cast<int64_t>(locations_[i].function));
      w.Message(field::kLocationLine, line);
    }
    p.Message(field::kLocation, w);
  }
  for (size_t i = 0; i < functions_.size(); ++i) {
    pbWriter w;
    w.Int(field::kFunctionId, static_cast<int64_t>(i + 1));
    w.Int(field::kFunctionName, functions_[i].name);
    w.Int(field::kFunctionSystemName, functions_[i].system_name);
    p.Message(field::kFunction, w);
  }
  // Strings carry no id of their own: the order of writing is what gives them one.
  for (const std::string& s : strings_) p.Bytes(field::kStringTable, s);
  p.Int(field::kTimeNanos, time_nanos_);
  p.Int(field::kDurationNanos, duration_nanos_);
  p.Message(field::kPeriodType, valueType(ptype, punit));
  p.Int(field::kPeriod, period_);
  return std::move(p.out());
}

Result<std::string> ProfileBuilder::Gzip() {
  // The fastest level is plenty for a profile of a few kilobytes, and a
  // window sized to it spares the compressor's largest tables.
  return codec::Gzip(Encode(), codec::kGzipFastest, codec::GzipWindow::kFitData);
}

}  // namespace qv::prof

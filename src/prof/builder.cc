#include "prof/builder.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/kit/mutex.h"

namespace qv::prof {
namespace {

// Field numbers of profile.proto.
namespace field {
constexpr int kSampleType = 1, kSample = 2, kMapping = 3, kLocation = 4, kFunction = 5,
              kStringTable = 6, kTimeNanos = 9, kDurationNanos = 10, kPeriodType = 11,
              kPeriod = 12;
constexpr int kValueTypeType = 1, kValueTypeUnit = 2;
constexpr int kSampleLocationId = 1, kSampleValue = 2, kSampleLabel = 3;
constexpr int kLabelKey = 1, kLabelStr = 2;
constexpr int kMappingId = 1, kMappingStart = 2, kMappingLimit = 3, kMappingOffset = 4,
              kMappingFilename = 5, kMappingBuildId = 6, kMappingHasFunctions = 7;
constexpr int kLocationId = 1, kLocationMappingId = 2, kLocationAddress = 3, kLocationLine = 4;
constexpr int kLineFunctionId = 1;
constexpr int kFunctionId = 1, kFunctionName = 2, kFunctionSystemName = 3, kFunctionFilename = 4;
}  // namespace field

constexpr int kWireVarint = 0, kWireBytes = 2;

// A protocol-buffer message under construction: fields appended in order.
class pbWriter {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void Tag(int field, int wire) { Varint((uint64_t(field) << 3) | wire); }
  // Integer fields: zero is the default and is left out.
  void Int(int field, int64_t v) {
    if (v == 0) return;
    Tag(field, kWireVarint);
    Varint(static_cast<uint64_t>(v));
  }
  void Bool(int field, bool v) { Int(field, v ? 1 : 0); }
  void Bytes(int field, std::string_view b) {
    Tag(field, kWireBytes);
    Varint(b.size());
    out_.append(b);
  }
  // An embedded message; written even when empty.
  void Message(int field, const pbWriter& m) { Bytes(field, m.out_); }
  template <class T>
  void Packed(int field, const std::vector<T>& vs) {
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

bool isProfilerFrame(const std::string& name) {
  return name.starts_with("qv::prof::") || name.starts_with("operator new") ||
         name.starts_with("qv::kit::hooks::");
}

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// The GNU build ID of every loaded object, by its path.
int collectBuildId(dl_phdr_info* info, size_t, void* data) {
  auto* ids = static_cast<std::map<std::string, std::string>*>(data);
  std::string path = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  if (path.empty()) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return 0;
    path.assign(buf, static_cast<size_t>(n));
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) nh;
      std::memcpy(&nh, p, sizeof nh);
      const unsigned char* name = p + sizeof nh;
      const unsigned char* desc = name + ((nh.n_namesz + 3) & ~3u);
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
          desc + nh.n_descsz <= end) {
        (*ids)[path] = hex(desc, nh.n_descsz);
        return 0;
      }
      p = desc + ((nh.n_descsz + 3) & ~3u);
    }
  }
  return 0;
}

// The function around pc and the addresses it covers ([start, end), empty
// when the symbol's size is unknown).
Symbol symbolizeRange(uintptr_t pc, uintptr_t* start, uintptr_t* end) {
  *start = *end = 0;
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(reinterpret_cast<void*>(pc), &info, &entry, RTLD_DL_SYMENT) == 0) return {};
  const auto* sym = static_cast<const ElfW(Sym)*>(entry);
  Symbol s;
  if (info.dli_fname) s.module = info.dli_fname;
  s.module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  if (info.dli_sname == nullptr) return s;
  s.mangled = info.dli_sname;
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  s.name = status == 0 && d ? d.get() : s.mangled;
  if (sym != nullptr && info.dli_saddr != nullptr && sym->st_size > 0) {
    *start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    *end = *start + sym->st_size;
  }
  return s;
}

// What earlier profiles learnt: code does not move once loaded, so names
// and mappings are looked up once and reused by every later profile. The
// system's lookup walks a library's whole symbol table, so a function's
// name is kept for every address inside it, not just the one first seen.
struct lookupCache {
  kit::Mutex mu;
  // By start address: the end and the symbol.
  std::map<uintptr_t, std::pair<uintptr_t, Symbol>> functions GUARDED_BY(mu);
  // Addresses whose symbol's extent is unknown.
  std::unordered_map<uintptr_t, Symbol> symbols GUARDED_BY(mu);
  std::vector<Mapping> mappings GUARDED_BY(mu);
};
lookupCache& cache() {
  static lookupCache* c = new lookupCache;  // profiles may be written until exit
  return *c;
}

Symbol cachedSymbol(uintptr_t pc) {
  lookupCache& c = cache();
  {
    kit::MutexLock l(c.mu);
    if (auto it = c.functions.upper_bound(pc); it != c.functions.begin()) {
      --it;
      if (pc < it->second.first) return it->second.second;
    }
    if (auto it = c.symbols.find(pc); it != c.symbols.end()) return it->second;
  }
  uintptr_t start = 0, end = 0;
  Symbol s = symbolizeRange(pc, &start, &end);
  kit::MutexLock l(c.mu);
  if (start <= pc && pc < end) {
    c.functions.emplace(start, std::make_pair(end, s));
  } else {
    c.symbols.emplace(pc, s);
  }
  return s;
}

// The mappings, read again only when an address lies outside all of them
// (a library loaded since).
std::vector<Mapping> mappingsCovering(const std::vector<uintptr_t>& addresses) {
  lookupCache& c = cache();
  kit::MutexLock l(c.mu);
  bool stale = c.mappings.empty();
  for (size_t i = 0; i < addresses.size() && !stale; ++i) {
    bool covered = false;
    for (const Mapping& m : c.mappings) covered |= addresses[i] >= m.start && addresses[i] < m.limit;
    stale = !covered;
  }
  if (stale) c.mappings = ExecutableMappings();
  return c.mappings;
}

}  // namespace

std::vector<Mapping> ExecutableMappings() {
  std::map<std::string, std::string> ids;
  dl_iterate_phdr(collectBuildId, &ids);
  std::vector<Mapping> out;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-limit perms offset dev inode path
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in >> std::ws, path);
    if (perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/') continue;
    Mapping m;
    auto dash = range.find('-');
    m.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    m.limit = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    m.offset = std::strtoull(offset.c_str(), nullptr, 16);
    m.file = path;
    if (auto it = ids.find(path); it != ids.end()) m.build_id = it->second;
    out.push_back(std::move(m));
  }
  return out;
}

Symbol Symbolize(uintptr_t pc) {
  uintptr_t start = 0, end = 0;
  return symbolizeRange(pc, &start, &end);
}

ProfileBuilder::ProfileBuilder(std::vector<ValueType> sample_types, ValueType period_type,
                               int64_t period)
    : sample_types_(std::move(sample_types)), period_type_(std::move(period_type)), period_(period) {
  str("");
}

int64_t ProfileBuilder::str(std::string_view s) {
  auto [it, fresh] = string_ids_.try_emplace(std::string(s), static_cast<int64_t>(strings_.size()));
  if (fresh) strings_.emplace_back(s);
  return it->second;
}

uint64_t ProfileBuilder::locationOf(uintptr_t pc, bool* ours) {
  if (auto it = location_ids_.find(pc); it != location_ids_.end()) {
    *ours = it->second.second;
    return it->second.first;
  }
  Symbol sym = cachedSymbol(pc);
  std::string name = sym.name;
  if (name.empty()) {
    // No symbol covers it: name it by module and offset so that it still
    // resolves to a function.
    std::string module = sym.module.empty() ? "?" : sym.module.substr(sym.module.rfind('/') + 1);
    char off[32];
    std::snprintf(off, sizeof off, "+0x%zx", static_cast<size_t>(pc - sym.module_base));
    name = module + off;
  }
  *ours = isProfilerFrame(name);
  auto [fit, fresh] = function_ids_.try_emplace(name, functions_.size() + 1);
  if (fresh) {
    functions_.push_back({str(name), str(sym.mangled.empty() ? name : sym.mangled),
                          str(sym.module)});
  }
  locations_.push_back({0, pc, fit->second});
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
    if (leading && ours) continue;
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
  for (const ValueType& t : sample_types_) types.emplace_back(str(t.type), str(t.unit));
  int64_t ptype = str(period_type_.type), punit = str(period_type_.unit);

  std::vector<uintptr_t> addresses;
  for (const location& l : locations_) addresses.push_back(l.address);
  std::vector<Mapping> mappings = mappingsCovering(addresses);
  std::vector<int64_t> mapping_files, mapping_ids;
  for (const Mapping& m : mappings) {
    mapping_files.push_back(str(m.file));
    mapping_ids.push_back(str(m.build_id));
  }
  for (location& l : locations_) {
    for (size_t i = 0; i < mappings.size(); ++i) {
      if (l.address >= mappings[i].start && l.address < mappings[i].limit) l.mapping = i + 1;
    }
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
  for (size_t i = 0; i < mappings.size(); ++i) {
    pbWriter w;
    w.Int(field::kMappingId, static_cast<int64_t>(i + 1));
    w.Int(field::kMappingStart, static_cast<int64_t>(mappings[i].start));
    w.Int(field::kMappingLimit, static_cast<int64_t>(mappings[i].limit));
    w.Int(field::kMappingOffset, static_cast<int64_t>(mappings[i].offset));
    w.Int(field::kMappingFilename, mapping_files[i]);
    w.Int(field::kMappingBuildId, mapping_ids[i]);
    w.Bool(field::kMappingHasFunctions, true);
    p.Message(field::kMapping, w);
  }
  for (size_t i = 0; i < locations_.size(); ++i) {
    pbWriter w;
    w.Int(field::kLocationId, static_cast<int64_t>(i + 1));
    w.Int(field::kLocationMappingId, static_cast<int64_t>(locations_[i].mapping));
    w.Int(field::kLocationAddress, static_cast<int64_t>(locations_[i].address));
    pbWriter line;
    line.Int(field::kLineFunctionId, static_cast<int64_t>(locations_[i].function));
    w.Message(field::kLocationLine, line);
    p.Message(field::kLocation, w);
  }
  for (size_t i = 0; i < functions_.size(); ++i) {
    pbWriter w;
    w.Int(field::kFunctionId, static_cast<int64_t>(i + 1));
    w.Int(field::kFunctionName, functions_[i].name);
    w.Int(field::kFunctionSystemName, functions_[i].system_name);
    w.Int(field::kFunctionFilename, functions_[i].filename);
    p.Message(field::kFunction, w);
  }
  for (const std::string& s : strings_) p.Bytes(field::kStringTable, s);
  p.Int(field::kTimeNanos, time_nanos_);
  p.Int(field::kDurationNanos, duration_nanos_);
  p.Message(field::kPeriodType, valueType(ptype, punit));
  p.Int(field::kPeriod, period_);
  return std::move(p.out());
}

Result<std::string> ProfileBuilder::Gzip() {
  std::string raw = Encode();
  z_stream z{};
  // The compressor's tables grow with its window (at the largest, a quarter
  // of a megabyte, fresh pages that are faulted in and zeroed for every
  // profile). A window no larger than the data compresses it just as well,
  // and the fastest level is plenty for a profile of a few kilobytes.
  int window_bits = 9;
  while (window_bits < 15 && (size_t{1} << window_bits) < raw.size()) ++window_bits;
  const int mem_level = std::max(1, window_bits - 7);
  // Window bits + 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, window_bits + 16, mem_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return kit::Error("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&z, raw.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return kit::Error("gzip: compression failed");
  return out;
}

}  // namespace qv::prof

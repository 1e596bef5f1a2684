#include "prof/symbols.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/kit/mutex.h"
#include "prof/elf.h"

namespace qv::prof {
namespace {

// Addresses that no symbol covers (or whose symbol has no size) are
// remembered one by one; past this many, new ones are looked up each time.
constexpr size_t kMaxRememberedAddresses = size_t{1} << 16;

// The program's own file: /proc/self/exe names the file that was started,
// even if it has since been replaced or removed (" (deleted)").
std::string programPath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

struct loaderCounts {
  unsigned long long adds = 0, subs = 0;
  bool operator==(const loaderCounts&) const = default;
};

loaderCounts currentCounts() {
  loaderCounts c;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* out = static_cast<loaderCounts*>(data);
        out->adds = info->dlpi_adds;
        out->subs = info->dlpi_subs;
        return 1;  // every object carries the same counts
      },
      &c);
  return c;
}

// The build ID from the object's notes as loaded: what runs, even when the
// file on disk has been replaced since. A note segment is read only where a
// loaded segment covers it, so that a malformed object cannot send the
// read outside mapped memory.
std::string buildIdOf(const dl_phdr_info* info, const std::string& file) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& note = info->dlpi_phdr[i];
    if (note.p_type != PT_NOTE) continue;
    bool loaded = false;
    for (int j = 0; j < info->dlpi_phnum && !loaded; ++j) {
      const ElfW(Phdr)& load = info->dlpi_phdr[j];
      loaded = load.p_type == PT_LOAD && (load.p_flags & PF_R) && note.p_vaddr >= load.p_vaddr &&
               note.p_memsz <= load.p_filesz &&
               note.p_vaddr - load.p_vaddr <= load.p_filesz - note.p_memsz;
    }
    if (!loaded) continue;
    std::string_view bytes(reinterpret_cast<const char*>(info->dlpi_addr + note.p_vaddr),
                           note.p_memsz);
    Result<std::string> id = BuildIdFromNotes(bytes, note.p_align, file);
    if (id.ok() && !id->empty()) return *id;
  }
  return "";
}

struct collected {
  std::vector<Mapping> mappings;
  const std::string* program;
  uintptr_t program_bias = 0;
  bool first = true;
};

int collectMappings(dl_phdr_info* info, size_t, void* data) {
  auto* c = static_cast<collected*>(data);
  // The program comes first, without a name.
  const bool program = std::exchange(c->first, false);
  std::string file = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "";
  if (program && file.empty()) {
    file = *c->program;
    c->program_bias = info->dlpi_addr;
  }
  std::string id;
  bool id_read = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X) || ph.p_memsz == 0) continue;
    if (!std::exchange(id_read, true)) id = buildIdOf(info, file);
    Mapping m;
    m.start = info->dlpi_addr + ph.p_vaddr;
    m.limit = m.start + ph.p_memsz;
    m.offset = ph.p_offset;
    m.file = file;
    m.build_id = id;
    c->mappings.push_back(std::move(m));
  }
  return 0;
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(mangled);
}

// What earlier profiles learnt. The system's lookup walks a library's
// whole symbol table, so a function's name is kept for every address
// inside it, not just the one first seen.
struct symbolCache {
  kit::Mutex mu;
  std::optional<loaderCounts> counts GUARDED_BY(mu);
  std::shared_ptr<const std::vector<Mapping>> mappings GUARDED_BY(mu);
  std::string program GUARDED_BY(mu);
  uintptr_t program_bias GUARDED_BY(mu) = 0;
  // The program's symbol table, read on the first name asked for in it;
  // empty when the program was stripped or the table could not be read.
  std::optional<FunctionTable> program_symbols GUARDED_BY(mu);
  // By start address: the end and the symbol.
  std::map<uintptr_t, std::pair<uintptr_t, Symbol>> functions GUARDED_BY(mu);
  std::unordered_map<uintptr_t, Symbol> addresses GUARDED_BY(mu);

  void refreshLocked() REQUIRES(mu) {
    loaderCounts now = currentCounts();
    if (counts && *counts == now) return;
    // An object unloaded may leave its addresses to another: names learnt
    // before then no longer hold.
    if (counts && counts->subs != now.subs) {
      functions.clear();
      addresses.clear();
    }
    if (program.empty()) program = programPath();
    collected c;
    c.program = &program;
    dl_iterate_phdr(collectMappings, &c);
    std::sort(c.mappings.begin(), c.mappings.end(),
              [](const Mapping& a, const Mapping& b) { return a.start < b.start; });
    // Profile tools take the first mapping for the program's own.
    std::stable_partition(c.mappings.begin(), c.mappings.end(),
                          [self = program](const Mapping& m) { return m.file == self; });
    mappings = std::make_shared<const std::vector<Mapping>>(std::move(c.mappings));
    program_bias = c.program_bias;
    counts = now;
  }

  // The program's own symbols, for pc inside the program.
  std::optional<Symbol> fromProgramLocked(uintptr_t pc, uintptr_t* start, uintptr_t* end)
      REQUIRES(mu) {
    const Mapping* m = MappingOf(*mappings, pc);
    if (m == nullptr || m->file != program) return std::nullopt;
    if (!program_symbols) {
      Result<FunctionTable> t = ReadFunctionTableFile("/proc/self/exe");
      program_symbols = t.ok() ? std::move(*t) : FunctionTable();
    }
    auto f = program_symbols->Find(pc - program_bias);
    if (!f) return std::nullopt;
    *start = static_cast<uintptr_t>(f->start) + program_bias;
    *end = static_cast<uintptr_t>(f->end) + program_bias;
    std::string mangled(f->name);
    return Symbol{demangle(mangled.c_str()), mangled};
  }
};

symbolCache& cache() {
  static symbolCache* c = new symbolCache;  // profiles may be written until exit
  return *c;
}

// The function around pc from the dynamic symbols, and the addresses it
// covers ([start, end); empty when the symbol's size is unknown).
Symbol fromDynamicSymbols(uintptr_t pc, uintptr_t* start, uintptr_t* end) {
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(reinterpret_cast<void*>(pc), &info, &entry, RTLD_DL_SYMENT) == 0 ||
      info.dli_sname == nullptr) {
    return {};
  }
  const auto* sym = static_cast<const ElfW(Sym)*>(entry);
  if (sym != nullptr && info.dli_saddr != nullptr && sym->st_size > 0) {
    *start = reinterpret_cast<uintptr_t>(info.dli_saddr);
    *end = *start + sym->st_size;
  }
  return {demangle(info.dli_sname), info.dli_sname};
}

}  // namespace

std::shared_ptr<const std::vector<Mapping>> CurrentMappings() {
  symbolCache& c = cache();
  kit::MutexLock l(c.mu);
  c.refreshLocked();
  return c.mappings;
}

const Mapping* MappingOf(const std::vector<Mapping>& mappings, uintptr_t pc) {
  // A dozen mappings or so: a look at each is as quick as a search.
  for (const Mapping& m : mappings) {
    if (pc >= m.start && pc < m.limit) return &m;
  }
  return nullptr;
}

Symbol Symbolize(uintptr_t pc) {
  symbolCache& c = cache();
  kit::MutexLock l(c.mu);
  if (auto it = c.functions.upper_bound(pc); it != c.functions.begin()) {
    --it;
    if (pc < it->second.first) return it->second.second;
  }
  if (auto it = c.addresses.find(pc); it != c.addresses.end()) return it->second;
  if (!c.mappings) c.refreshLocked();
  uintptr_t start = 0, end = 0;
  std::optional<Symbol> s = c.fromProgramLocked(pc, &start, &end);
  if (!s) s = fromDynamicSymbols(pc, &start, &end);
  if (start <= pc && pc < end) {
    c.functions.emplace(start, std::make_pair(end, *s));
  } else if (c.addresses.size() < kMaxRememberedAddresses) {
    c.addresses.emplace(pc, *s);
  }
  return *s;
}

}  // namespace qv::prof

// Naming this process's code for its profiles. What is cheap to name is
// named here: functions in the dynamic symbol tables of the program and its
// libraries, and every function of the program's own symbol table when the
// program was not stripped. Everything else stays an address inside a
// mapping that carries its object's GNU build ID, so that the standard
// profile tools can name it later from the debugging symbols filed under
// that ID (a Debian dbgsym package installs them as
// /usr/lib/debug/.build-id/xx/yyyy.debug).
//
// Names and mappings are looked up once and kept: code does not move once
// loaded, and a profile is written every interval for the life of the
// process. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::prof {

// One executable segment of a loaded object (the program, a library, the
// kernel's vDSO), as profile mappings describe it: [start, limit) in memory
// holds the object's file from `offset` on.
struct Mapping {
  uintptr_t start = 0;
  uintptr_t limit = 0;
  uint64_t offset = 0;
  std::string file;
  std::string build_id;  // lower-case hex; empty when the object has none
};

// The executable segments of every loaded object, the program's first. Read
// again only after the loader has loaded or unloaded an object (it counts
// both), so that most calls cost one look at those counters.
std::shared_ptr<const std::vector<Mapping>> CurrentMappings();

// The mapping that holds pc, or nullptr.
const Mapping* MappingOf(const std::vector<Mapping>& mappings, uintptr_t pc);

// The function whose code holds pc: its name demangled and as the symbol
// table spells it; both empty when no symbol available here covers pc.
struct Symbol {
  std::string name;
  std::string mangled;
};
Symbol Symbolize(uintptr_t pc);

}  // namespace qv::prof

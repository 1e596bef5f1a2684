// What the profiler reads from ELF images: the GNU build ID in a note
// segment, and the function symbols of a file's own symbol table (.symtab,
// present unless the file was stripped). Both are input from outside the
// process, so each reader has named bounds on size, count and time, and its
// errors name the input and the bound ("symbol table of /x: larger than
// 16 MiB"). 64-bit ELF of this machine's byte order only.
//
//   Result<std::string> id = BuildIdFromNotes(note_bytes, 4, "/usr/lib/libz.so.1");
//   Result<FunctionTable> t = ReadFunctionTableFile("/proc/self/exe");
//   if (auto f = t->Find(link_time_address)) use(f->name);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/status.h"

namespace qv::prof {

// Build IDs are 16 (UUID, MD5) or 20 (SHA-1) bytes in practice.
inline constexpr size_t kMaxBuildIdBytes = 64;
// A note segment holds a handful of small notes; build IDs sit in the first.
inline constexpr size_t kMaxNoteSegmentBytes = 64 * 1024;
inline constexpr int kMaxNotes = 64;

// The GNU build ID (lower-case hex) in one note segment of the given
// alignment; "" when the segment holds none. `what` names the segment's
// file in errors.
Result<std::string> BuildIdFromNotes(std::string_view notes, uint64_t align, std::string_view what);

// A program's section table has a few dozen entries; its symbol table a few
// hundred thousand entries at the most (24 bytes each), its names a few
// tens of megabytes. A name longer than kMaxSymbolNameBytes is left out
// (the function is then named by address only).
inline constexpr uint64_t kMaxSectionHeaders = 4096;
inline constexpr uint64_t kMaxSymtabBytes = 16u << 20;
inline constexpr uint64_t kMaxStrtabBytes = 32u << 20;
inline constexpr size_t kMaxSymbolNameBytes = 16 * 1024;
inline constexpr std::chrono::seconds kMaxSymtabReadTime{2};

// The function symbols of one file, by link-time address.
class FunctionTable {
 public:
  struct Function {
    uint64_t start = 0;
    uint64_t end = 0;       // one past the last byte
    std::string_view name;  // mangled; valid while the table lives
  };
  // The function whose bytes hold addr.
  std::optional<Function> Find(uint64_t addr) const;
  size_t size() const { return entries_.size(); }

 private:
  friend class functionTableBuilder;
  struct entry {
    uint64_t start;
    uint64_t end;
    uint32_t name;  // offset into names_
    uint32_t length;
  };
  std::vector<entry> entries_;
  std::string names_;
};

// Reads n bytes at offset into out, or fails.
using ReadAt = std::function<Status(uint64_t offset, size_t n, char* out)>;

struct SymtabLimits {
  uint64_t max_section_headers = kMaxSectionHeaders;
  uint64_t max_symtab_bytes = kMaxSymtabBytes;
  uint64_t max_strtab_bytes = kMaxStrtabBytes;
  std::chrono::nanoseconds max_time = kMaxSymtabReadTime;
  // The clock that the time bound is measured on.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The function symbols of an ELF file of `file_size` bytes read through
// `read`; an empty table when the file has no symbol table. `what` names
// the file in errors.
Result<FunctionTable> ReadFunctionTable(const ReadAt& read, uint64_t file_size,
                                        std::string_view what, const SymtabLimits& limits = {});

// The same from a file, opened without blocking; anything but a regular
// file is refused.
Result<FunctionTable> ReadFunctionTableFile(const std::string& path,
                                            const SymtabLimits& limits = {});

}  // namespace qv::prof

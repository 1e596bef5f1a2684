/*
 * Extracts build IDs from note segments and function symbols from ELF files, checking sizes and
 * offsets before using them. ReadFunctionTableFile supplies a reader over an open file to
 * ReadFunctionTable, which goes from the file header to the section headers and on to the symbols
 * and their names. Usable symbols pass through functionTableBuilder, whose sorting is what lets
 * FunctionTable::Find search by halves. Input that merely lacks the data gives an empty result,
 * while malformed or oversized input gives an error.
 */
#include "prof/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/codec/bytes.h"
#include "core/kit/sys.h"

namespace qv::prof {
namespace {

// Uses the largest unit that divides n exactly, so a bound is never rounded: 65536 gives "64 KiB"
// and 1536 gives "1536 bytes".
std::string sizeText(uint64_t n) {
  if (n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

// Whole seconds print as such, the rest in milliseconds: 1500 ms stays "1500 ms". Anything below a
// millisecond is cut off.
std::string timeText(std::chrono::nanoseconds d) {
  using std::chrono::milliseconds, std::chrono::seconds;
  if (d % seconds(1) == d.zero()) return std::to_string(d / seconds(1)) + " s";
  return std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
}

// Reads go in pieces of this size, with a look at the clock after each.
constexpr uint64_t kReadPiece = 1u << 20;

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Copying avoids reading a T through a pointer that may not be aligned for it.
template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

Result<std::string> BuildIdFromNotes(std::string_view notes, uint64_t align,
                                     std::string_view what) {
  auto fail = [&](const std::string& why) {
    return kit::Error("notes of " + std::string(what) + ": " + why);
  };
  if (notes.size() > kMaxNoteSegmentBytes) {
    return fail("larger than " + sizeText(kMaxNoteSegmentBytes));
  }
  // The description and the next note start at the segment's alignment
  // (four bytes, or eight in segments of eight-byte notes).
  align = align == 8 ? 8 : 4;
  auto aligned = [&](uint64_t n) { return (n + align - 1) & ~(align - 1); };
  uint64_t at = 0;
  for (int i = 0; at < notes.size(); ++i) {
    if (i == kMaxNotes) return fail("more than " + std::to_string(kMaxNotes) + " notes");
    const uint64_t left = notes.size() - at;
    if (left < sizeof(Elf64_Nhdr)) return fail("note cut short");
    auto nh = load<Elf64_Nhdr>(notes.data() + at);
    // Both offsets count from the start of this note. With four-byte alignment, a 4-byte name and
    // a 20-byte description give desc = 12 + 4 = 16 and next = 36. The sums are done in 64 bits,
    // so 32-bit sizes from the input cannot wrap them.
    const uint64_t desc = aligned(sizeof nh + uint64_t{nh.n_namesz});
    const uint64_t next = aligned(desc + nh.n_descsz);
    // Only the description itself has to fit. Padding after the last note may be missing, which is
    // why the step below is limited to what is left.
    if (desc > left || nh.n_descsz > left - desc) return fail("note cut short");
    const char* note = notes.data() + at;
    at += std::min(next, left);
    // Note types are numbered separately by each owner, so the name must match too. Its four bytes
    // include the terminating NUL.
    if (nh.n_type != NT_GNU_BUILD_ID || nh.n_namesz != 4 ||
        std::memcmp(note + sizeof nh, "GNU", 4) != 0) {
      continue;
    }
    if (nh.n_descsz > kMaxBuildIdBytes) {
      return fail("build ID longer than " + std::to_string(kMaxBuildIdBytes) + " bytes");
    }
    return codec::HexLower(std::string_view(note + desc, nh.n_descsz));
  }
  return std::string();
}

std::optional<FunctionTable::Function> FunctionTable::Find(uint64_t addr) const {
  auto it = std::upper_bound(entries_.begin(), entries_.end(), addr,
                             [](uint64_t a, const entry& e) { return a < e.start; });
  // The candidate is the last function starting at or before addr. With functions at [100, 120)
  // and [130, 150), address 125 leads back to the first, whose end rules it out.
  if (it == entries_.begin()) return std::nullopt;
  --it;
  if (addr >= it->end) return std::nullopt;
  // Entries hold offsets rather than views, so they stay right when names_ grows or the table is
  // moved.
  return Function{it->start, it->end, std::string_view(names_).substr(it->name, it->length)};
}

// Collects the function symbols; only a table it has finished is handed out.
class functionTableBuilder {
 public:
  void Add(uint64_t start, uint64_t end, std::string_view name, bool global) {
    // A few megabytes of names at most (bounded by the string table), so
    // offsets fit in 32 bits.
    pending_.push_back(
        {{start, end, static_cast<uint32_t>(t_.names_.size()), static_cast<uint32_t>(name.size())},
         global});
    t_.names_.append(name);
  }
  FunctionTable Finish() {
    // Aliases (a constructor's complete and base forms, say) share a start:
    // the global one names it, else the first in the file.
    std::stable_sort(pending_.begin(), pending_.end(), [](const pending& a, const pending& b) {
      return a.e.start != b.e.start ? a.e.start < b.e.start : a.global > b.global;
    });
    for (const pending& p : pending_) {
      // Equal starts are neighbours after the sort with the preferred name first, so the later
      // ones are dropped here.
      if (t_.entries_.empty() || t_.entries_.back().start != p.e.start) t_.entries_.push_back(p.e);
    }
    pending_.clear();
    pending_.shrink_to_fit();
    t_.names_.shrink_to_fit();
    return std::move(t_);
  }

 private:
  struct pending {
    FunctionTable::entry e;
    bool global;
  };
  FunctionTable t_;
  std::vector<pending> pending_;
};

Result<FunctionTable> ReadFunctionTable(const ReadAt& read, uint64_t file_size,
                                        std::string_view what, const SymtabLimits& limits) {
  auto fail = [&](const std::string& why) {
    return kit::Error("symbol table of " + std::string(what) + ": " + why);
  };
  // One deadline covers all the reads of this call together.
  const auto deadline = limits.now() + limits.max_time;
  // Every read is within the file, and the clock is looked at between
  // pieces, so that a slow disk cannot hold the profile up for long.
  auto readAt = [&](uint64_t offset, uint64_t n, char* out) -> Status {
    // Comparing n with the remainder avoids offset + n, which could wrap for a huge offset.
    if (offset > file_size || n > file_size - offset)
      return fail("points past the end of the file");
    while (n > 0) {
      const uint64_t piece = std::min<uint64_t>(n, kReadPiece);
      if (Status s = read(offset, static_cast<size_t>(piece), out); !s.ok()) {
        return fail(s.message());
      }
      if (limits.now() > deadline)
        return fail("reading took longer than " + timeText(limits.max_time));
      offset += piece;
      out += piece;
      n -= piece;
    }
    return Status::Ok();
  };

  Elf64_Ehdr eh;
  if (file_size < sizeof eh) return fail("not an ELF file");
  if (Status s = readAt(0, sizeof eh, reinterpret_cast<char*>(&eh)); !s.ok()) return s;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return fail("not an ELF file");
  // Headers and symbols are read straight into structs without swapping bytes, so the file's
  // layout must match the machine's.
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != (kLittleEndian ? ELFDATA2LSB : ELFDATA2MSB)) {
    return fail("not a 64-bit ELF file of this machine's byte order");
  }
  if (eh.e_shoff == 0) return FunctionTable();  // no section table: nothing to name
  if (eh.e_shentsize != sizeof(Elf64_Shdr)) return fail("unexpected section header size");
  // Past 0xff00 sections the count is kept in the first header's size.
  uint64_t count = eh.e_shnum;
  if (count == 0) {
    Elf64_Shdr first;
    if (Status s = readAt(eh.e_shoff, sizeof first, reinterpret_cast<char*>(&first)); !s.ok()) {
      return s;
    }
    count = first.sh_size;
  }
  // The count comes from the file, so it is bounded before it sizes the vector; the default bound
  // means at most 256 KiB of headers.
  if (count > limits.max_section_headers) {
    return fail("more than " + std::to_string(limits.max_section_headers) + " sections");
  }
  std::vector<Elf64_Shdr> sections(count);
  if (Status s =
          readAt(eh.e_shoff, count * sizeof(Elf64_Shdr), reinterpret_cast<char*>(sections.data()));
      !s.ok()) {
    return s;
  }
  auto symtab = std::find_if(sections.begin(), sections.end(),
                             [](const Elf64_Shdr& s) { return s.sh_type == SHT_SYMTAB; });
  if (symtab == sections.end()) return FunctionTable();  // stripped
  // The link is the index of the section holding the names, and must be checked against count
  // before it is used as one.
  if (symtab->sh_entsize != sizeof(Elf64_Sym) || symtab->sh_link >= count ||
      sections[symtab->sh_link].sh_type != SHT_STRTAB) {
    return fail("malformed symbol section");
  }
  const Elf64_Shdr strtab = sections[symtab->sh_link];
  if (symtab->sh_size > limits.max_symtab_bytes) {
    return fail("larger than " + sizeText(limits.max_symtab_bytes));
  }
  if (strtab.sh_size > limits.max_strtab_bytes) {
    return fail("names larger than " + sizeText(limits.max_strtab_bytes));
  }
  std::string names(strtab.sh_size, '\0');
  if (Status s = readAt(strtab.sh_offset, strtab.sh_size, names.data()); !s.ok()) return s;
  // Division drops an incomplete last entry: 50 bytes hold two symbols of 24.
  std::vector<Elf64_Sym> symbols(symtab->sh_size / sizeof(Elf64_Sym));
  if (Status s = readAt(symtab->sh_offset, symbols.size() * sizeof(Elf64_Sym),
                        reinterpret_cast<char*>(symbols.data()));
      !s.ok()) {
    return s;
  }
  functionTableBuilder b;
  for (const Elf64_Sym& sym : symbols) {
    // Left out are symbols that are not functions, are defined elsewhere, cover no bytes, have an
    // end that wraps around, or have a name starting outside the string table.
    if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF || sym.st_size == 0 ||
        sym.st_value + sym.st_size < sym.st_value || sym.st_name >= names.size()) {
      continue;
    }
    std::string_view rest = std::string_view(names).substr(sym.st_name);
    size_t length = rest.find('\0');
    // A name with no NUL before the end of the table is skipped, not cut.
    if (length == std::string_view::npos || length == 0 || length > kMaxSymbolNameBytes) continue;
    // Weak symbols count as global here, since only local binding is set apart.
    b.Add(sym.st_value, sym.st_value + sym.st_size, rest.substr(0, length),
          ELF64_ST_BIND(sym.st_info) != STB_LOCAL);
  }
  return b.Finish();
}

Result<FunctionTable> ReadFunctionTableFile(const std::string& path, const SymtabLimits& limits) {
  // Without O_NONBLOCK, opening a FIFO could hang before the file type check below is reached.
  kit::UniqueFd fd(
      kit::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!fd.valid()) return kit::ErrnoError("symbol table of " + path + ": open", errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0)
    return kit::ErrnoError("symbol table of " + path + ": stat", errno);
  if (!S_ISREG(st.st_mode)) return kit::Error("symbol table of " + path + ": not a regular file");
  ReadAt read = [&fd](uint64_t offset, size_t n, char* out) -> Status {
    while (n > 0) {
      // pread may return fewer bytes than asked, so the loop goes on until n is used up. Zero
      // means the file ended before the size fstat gave.
      ssize_t got =
          kit::RetryOnEintr([&] { return ::pread(fd.get(), out, n, static_cast<off_t>(offset)); });
      if (got < 0) return kit::ErrnoError("read", errno);
      if (got == 0) return kit::Error("file shorter than it says");
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return Status::Ok();
  };
  return ReadFunctionTable(read, static_cast<uint64_t>(st.st_size), path, limits);
}

}  // namespace qv::prof

// Naming the process's code for profiles: what the profile says about each
// address and mapping, and the ELF readers behind it, at and past their
// bounds.
#include "prof/symbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "prof/builder.h"
#include "prof/elf.h"
#include "prof/testing_reader.h"

namespace {

// Internal to this file: only the program's own symbol table names it.
// Outside the profiler's namespace, whose frames profiles leave out.
__attribute__((noinline)) int internalForSymbolsTest(int x) {
  asm volatile("" : "+r"(x));
  return x + 1;
}

}  // namespace

namespace qv::prof {
namespace {

using testing::Read;
using testing::ReadProfile;

uintptr_t addressIn(int (*fn)(int), uintptr_t offset) {
  return reinterpret_cast<uintptr_t>(fn) + offset;
}

// An address inside the program's code that no symbol covers: the start
// of its code holds the entry of .init, a symbol without size.
uintptr_t unnamedAddress() {
  const Mapping& program = CurrentMappings()->front();
  uintptr_t pc = program.start + 4;
  Dl_info info{};
  EXPECT_TRUE(dladdr(reinterpret_cast<void*>(pc), &info) == 0 || info.dli_sname == nullptr);
  return pc;
}

ReadProfile profileOf(const std::vector<std::vector<uintptr_t>>& stacks) {
  ProfileBuilder b({{"samples", "count"}}, {"samples", "count"}, 1);
  const int64_t one = 1;
  for (const auto& s : stacks) b.AddSample(s, {&one, 1});
  Result<std::string> gz = b.Gzip();
  EXPECT_TRUE(gz.ok());
  return Read(*gz);
}

TEST(ProfileSymbols, TheProgramComesFirstWithItsBuildId) {
  auto ms = CurrentMappings();
  ASSERT_FALSE(ms->empty());
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(ms->front().file, std::string(exe, static_cast<size_t>(n)));
  EXPECT_EQ(ms->front().build_id.size(), 40u) << "linked with a SHA-1 build ID";
  EXPECT_EQ(MappingOf(*ms, addressIn(&internalForSymbolsTest, 0)), &ms->front());
  EXPECT_EQ(CurrentMappings(), ms) << "read again without a load or unload";
}

// A function internal to the program is named from its symbol table, and
// every address inside it is grouped under one function.
TEST(ProfileSymbols, NamesInternalFunctionsFromTheProgramsSymbolTable) {
  Symbol s = Symbolize(addressIn(&internalForSymbolsTest, 1));
  EXPECT_EQ(s.name, "(anonymous namespace)::internalForSymbolsTest(int)");
  ReadProfile p =
      profileOf({{addressIn(&internalForSymbolsTest, 1)}, {addressIn(&internalForSymbolsTest, 2)}});
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.samples.size(), 2u);
  EXPECT_EQ(p.samples[0].functions, p.samples[1].functions);
  EXPECT_NE(p.samples[0].locations, p.samples[1].locations);
  EXPECT_TRUE(p.mappings.at(1).has_functions) << "all of the program's locations are named";
}

// What cannot be named here stays an address, the mapping says its names
// are incomplete, and a frame outside every mapping (what a walk through
// code without frame pointers reads) is left out.
TEST(ProfileSymbols, LeavesUnnamedAddressesToToolsAndDropsStrayFrames) {
  const uintptr_t named = addressIn(&internalForSymbolsTest, 1);
  const uintptr_t unnamed = unnamedAddress();
  const uintptr_t stray = 0x7944364e512f3674;
  ReadProfile p = profileOf({{named, stray, unnamed}, {stray}});
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.samples.size(), 2u);
  ASSERT_EQ(p.samples[0].locations.size(), 2u);
  EXPECT_EQ(p.samples[0].functions[1], "") << "the unnamed address has no function";
  EXPECT_TRUE(p.samples[1].locations.empty());
  for (const auto& [id, l] : p.locations) {
    EXPECT_NE(l.address, stray);
    const auto& m = p.mappings.at(l.mapping);
    EXPECT_TRUE(l.address >= m.start && l.address < m.limit);
    if (!l.named) {
      EXPECT_FALSE(m.has_functions) << m.file;
    }
  }
  EXPECT_FALSE(p.mappings.at(1).has_functions);
  EXPECT_EQ(p.mappings.at(1).build_id, CurrentMappings()->front().build_id);
}

// ---- the ELF readers, with images made here ----

std::string noteOf(uint32_t type, std::string_view name, std::string_view desc, size_t align = 4) {
  auto pad = [&](std::string& s) { s.resize((s.size() + align - 1) / align * align, '\0'); };
  Elf64_Nhdr h{static_cast<Elf64_Word>(name.size()), static_cast<Elf64_Word>(desc.size()), type};
  std::string s(reinterpret_cast<const char*>(&h), sizeof h);
  s.append(name);
  pad(s);
  s.append(desc);
  pad(s);
  return s;
}
std::string gnuBuildId(size_t bytes) {
  return noteOf(NT_GNU_BUILD_ID, std::string_view("GNU", 4), std::string(bytes, '\xab'));
}

// The hex of a build ID of n bytes made by gnuBuildId.
std::string hexId(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "ab";
  return s;
}

TEST(BuildIdFromNotes, FindsTheIdWithinItsBounds) {
  const std::string other = noteOf(1, std::string_view("GNU", 4), "abcd");
  auto fill = [&](size_t notes) {
    std::string s;
    for (size_t i = 0; i < notes; ++i) s += other;
    return s;
  };
  // A segment of exactly kMaxNoteSegmentBytes: one large note, then the ID.
  const std::string big =
      noteOf(1, "X", std::string(kMaxNoteSegmentBytes - 16 - gnuBuildId(20).size(), 'x'));
  ASSERT_EQ((big + gnuBuildId(20)).size(), kMaxNoteSegmentBytes);
  struct {
    const char* what;
    std::string notes;
    uint64_t align;
    std::string want;  // the ID, or "!" and the error
  } cases[] = {
      {"one note", gnuBuildId(20), 4, hexId(20)},
      {"after another", other + gnuBuildId(20), 4, hexId(20)},
      {"eight-byte notes",
       noteOf(5, std::string_view("GNU", 4), std::string(12, 'p'), 8) + gnuBuildId(16), 8,
       hexId(16)},
      {"none", other, 4, ""},
      {"empty", "", 4, ""},
      {"longest ID", gnuBuildId(kMaxBuildIdBytes), 4, hexId(kMaxBuildIdBytes)},
      {"ID too long", gnuBuildId(kMaxBuildIdBytes + 1), 4,
       "!notes of x: build ID longer than 64 bytes"},
      {"last of the most notes", fill(kMaxNotes - 1) + gnuBuildId(20), 4, hexId(20)},
      {"past the most notes", fill(kMaxNotes) + gnuBuildId(20), 4,
       "!notes of x: more than 64 notes"},
      {"largest segment", big + gnuBuildId(20), 4, hexId(20)},
      {"segment too large", big + gnuBuildId(20) + std::string(4, '\0'), 4,
       "!notes of x: larger than 64 KiB"},
      {"cut short", gnuBuildId(20).substr(0, 20), 4, "!notes of x: note cut short"},
      {"header cut short", std::string(8, '\0'), 4, "!notes of x: note cut short"},
      {"huge sizes", noteOf(NT_GNU_BUILD_ID, "", "").replace(0, 8, std::string(8, '\xff')), 4,
       "!notes of x: note cut short"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = BuildIdFromNotes(c.notes, c.align, "x");
    if (c.want.starts_with("!")) {
      EXPECT_EQ(got.status().message(), c.want.substr(1)) << c.what;
    } else {
      ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

// A 64-bit ELF image of this machine: a section table of `sections`
// entries (at least three: none, .symtab, .strtab) whose symbol table holds
// `symbols` and `padding` empty entries more, and whose names are padded to
// `strtab_size` bytes.
struct elfSymbol {
  std::string name;
  uint64_t value, size;
  unsigned char type = STT_FUNC, bind = STB_GLOBAL;
};
std::string elfImage(const std::vector<elfSymbol>& symbols, size_t padding = 0,
                     size_t strtab_size = 0, size_t sections = 3) {
  std::string strtab(1, '\0');
  std::vector<Elf64_Sym> syms(1 + padding);  // the first is the null symbol
  for (const elfSymbol& s : symbols) {
    Elf64_Sym e{};
    e.st_name = static_cast<Elf64_Word>(strtab.size());
    e.st_info = static_cast<unsigned char>(ELF64_ST_INFO(s.bind, s.type));
    e.st_shndx = 1;
    e.st_value = s.value;
    e.st_size = s.size;
    syms.push_back(e);
    strtab += s.name;
    strtab.push_back('\0');
  }
  if (strtab.size() < strtab_size) strtab.resize(strtab_size, '\0');
  Elf64_Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_shentsize = sizeof(Elf64_Shdr);
  eh.e_shnum = static_cast<Elf64_Half>(sections);
  std::string img(reinterpret_cast<const char*>(&eh), sizeof eh);
  const size_t symtab_off = img.size();
  img.append(reinterpret_cast<const char*>(syms.data()), syms.size() * sizeof(Elf64_Sym));
  const size_t strtab_off = img.size();
  img += strtab;
  std::vector<Elf64_Shdr> sh(sections);
  sh[1].sh_type = SHT_SYMTAB;
  sh[1].sh_offset = symtab_off;
  sh[1].sh_size = syms.size() * sizeof(Elf64_Sym);
  sh[1].sh_entsize = sizeof(Elf64_Sym);
  sh[1].sh_link = 2;
  sh[2].sh_type = SHT_STRTAB;
  sh[2].sh_offset = strtab_off;
  sh[2].sh_size = strtab.size();
  img.resize((img.size() + 7) / 8 * 8, '\0');  // headers are read in place by the tests
  const size_t shoff = img.size();
  img.append(reinterpret_cast<const char*>(sh.data()), sh.size() * sizeof(Elf64_Shdr));
  reinterpret_cast<Elf64_Ehdr*>(img.data())->e_shoff = shoff;
  return img;
}

ReadAt readerOf(const std::string& img, int* reads = nullptr) {
  return [&img, reads](uint64_t off, size_t n, char* out) {
    if (reads) ++*reads;
    std::memcpy(out, img.data() + off, n);
    return Status::Ok();
  };
}

TEST(FunctionTable, NamesFunctionsByAddress) {
  const std::string img = elfImage({
      {"_ZN2qv1fEv", 0x1000, 0x20},
      {"local", 0x1020, 0x10, STT_FUNC, STB_LOCAL},
      {"alias_local", 0x1030, 0x10, STT_FUNC, STB_LOCAL},
      {"alias_global", 0x1030, 0x10},
      {"data", 0x2000, 0x10, STT_OBJECT},
      {"sizeless", 0x3000, 0},
  });
  Result<FunctionTable> t = ReadFunctionTable(readerOf(img), img.size(), "x");
  ASSERT_TRUE(t.ok()) << t.status().message();
  auto name = [&](uint64_t a) {
    auto f = t->Find(a);
    return f ? std::string(f->name) : "-";
  };
  EXPECT_EQ(name(0xfff), "-");
  EXPECT_EQ(name(0x1000), "_ZN2qv1fEv");
  EXPECT_EQ(name(0x101f), "_ZN2qv1fEv");
  EXPECT_EQ(name(0x1020), "local");
  EXPECT_EQ(name(0x1035), "alias_global");
  EXPECT_EQ(name(0x1040), "-");
  EXPECT_EQ(name(0x2000), "-") << "not a function";
  EXPECT_EQ(name(0x3000), "-") << "no extent";
}

TEST(FunctionTable, ReadsWithinItsBounds) {
  const elfSymbol f{"f", 0x1000, 0x10};
  const size_t symbols_at_bound = kMaxSymtabBytes / sizeof(Elf64_Sym) - 2;  // + null + f
  struct {
    const char* what;
    std::string img;
    std::string error;  // "" when the table reads
  } cases[] = {
      {"largest symbol table", elfImage({f}, symbols_at_bound), ""},
      {"symbol table too large", elfImage({f}, symbols_at_bound + 1),
       "symbol table of x: larger than 16 MiB"},
      {"largest names", elfImage({f}, 0, kMaxStrtabBytes), ""},
      {"names too large", elfImage({f}, 0, kMaxStrtabBytes + 1),
       "symbol table of x: names larger than 32 MiB"},
      {"most sections", elfImage({f}, 0, 0, kMaxSectionHeaders), ""},
      {"too many sections", elfImage({f}, 0, 0, kMaxSectionHeaders + 1),
       "symbol table of x: more than 4096 sections"},
      {"not ELF", std::string(100, 'x'), "symbol table of x: not an ELF file"},
      {"short", std::string(ELFMAG), "symbol table of x: not an ELF file"},
  };
  for (const auto& c : cases) {
    Result<FunctionTable> t = ReadFunctionTable(readerOf(c.img), c.img.size(), "x");
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << c.what << ": " << t.status().message();
      EXPECT_EQ(t->size(), 1u) << c.what;
    } else {
      EXPECT_EQ(t.status().message(), c.error) << c.what;
    }
  }
}

TEST(FunctionTable, RefusesHostileLayouts) {
  const std::string good = elfImage({{"f", 0x1000, 0x10}});
  auto shdr = [](std::string& img, int i) {
    auto* eh = reinterpret_cast<Elf64_Ehdr*>(img.data());
    return reinterpret_cast<Elf64_Shdr*>(img.data() + eh->e_shoff) + i;
  };
  struct {
    const char* what;
    void (*edit)(std::string&, Elf64_Shdr* (*)(std::string&, int));
    std::string error;
  } cases[] = {
      {"section table past the end",
       [](std::string& img, auto) {
         reinterpret_cast<Elf64_Ehdr*>(img.data())->e_shoff = 1ull << 62;
       },
       "symbol table of x: points past the end of the file"},
      {"symbols past the end", [](std::string& img, auto sh) { sh(img, 1)->sh_offset = ~0ull - 8; },
       "symbol table of x: points past the end of the file"},
      {"names link out of range", [](std::string& img, auto sh) { sh(img, 1)->sh_link = 99; },
       "symbol table of x: malformed symbol section"},
      {"odd entry size", [](std::string& img, auto sh) { sh(img, 1)->sh_entsize = 7; },
       "symbol table of x: malformed symbol section"},
      {"32-bit", [](std::string& img, auto) { img[EI_CLASS] = ELFCLASS32; },
       "symbol table of x: not a 64-bit ELF file of this machine's byte order"},
  };
  for (const auto& c : cases) {
    std::string img = good;
    c.edit(img, shdr);
    Result<FunctionTable> t = ReadFunctionTable(readerOf(img), img.size(), "x");
    EXPECT_EQ(t.status().message(), c.error) << c.what;
  }
  // A name that runs off the end of the names is left out, the rest kept.
  std::string img = elfImage({{"f", 0x1000, 0x10}, {"g", 0x2000, 0x10}});
  shdr(img, 2)->sh_size -= 1;  // "g" loses its terminating zero
  Result<FunctionTable> t = ReadFunctionTable(readerOf(img), img.size(), "x");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->size(), 1u);
}

// The clock is looked at after each piece read: a read that ends exactly
// at the limit passes, one just past it fails.
TEST(FunctionTable, ReadingIsBoundedInTime) {
  const std::string img = elfImage({{"f", 0x1000, 0x10}});
  int reads = 0;
  ASSERT_TRUE(ReadFunctionTable(readerOf(img, &reads), img.size(), "x").ok());
  for (auto extra : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(1)}) {
    SymtabLimits limits;
    int calls = 0;
    // The first look starts the clock; the one after each read finds an
    // equal share of the limit gone (and `extra` more after the last).
    limits.now = [&] {
      const int done = calls++;
      return std::chrono::steady_clock::time_point{} + limits.max_time * done / reads +
             (done == reads ? extra : extra.zero());
    };
    Result<FunctionTable> t = ReadFunctionTable(readerOf(img), img.size(), "x", limits);
    if (extra == extra.zero()) {
      EXPECT_TRUE(t.ok()) << t.status().message();
    } else {
      EXPECT_EQ(t.status().message(), "symbol table of x: reading took longer than 2 s");
    }
  }
}

TEST(FunctionTable, RefusesWhatIsNotARegularFile) {
  EXPECT_EQ(ReadFunctionTableFile("/dev/null").status().message(),
            "symbol table of /dev/null: not a regular file");
  EXPECT_EQ(ReadFunctionTableFile("/nonexistent/x").status().message(),
            "symbol table of /nonexistent/x: open: no such file or directory");
  Result<FunctionTable> self = ReadFunctionTableFile("/proc/self/exe");
  ASSERT_TRUE(self.ok()) << self.status().message();
  EXPECT_GT(self->size(), 100u);
}

}  // namespace
}  // namespace qv::prof

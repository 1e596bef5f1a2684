// ELF images as the profiler reads them: the function symbols of a file's
// symbol table and the build ID in a note segment. Whatever the bytes, the
// readers return a table or an error, never read outside the input, and
// every function they find covers the addresses it is found for.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "prof/elf.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);

  // Both note alignments.
  for (uint64_t align : {4, 8}) {
    Result<std::string> id = prof::BuildIdFromNotes(bytes, align, "fuzz");
    fuzz::Check(!id.ok() || id->size() <= 2 * prof::kMaxBuildIdBytes, "build ID too long",
                std::string(bytes));
  }

  prof::ReadAt read = [&](uint64_t offset, size_t n, char* out) -> Status {
    fuzz::Check(offset <= size && n <= size - offset, "read outside the image", std::string(bytes));
    std::memcpy(out, data + offset, n);
    return Status::Ok();
  };
  Result<prof::FunctionTable> t = prof::ReadFunctionTable(read, size, "fuzz");
  if (t.ok()) {
    for (uint64_t a : {uint64_t{0}, uint64_t{0x1000}, uint64_t{0x401000}, ~uint64_t{0}}) {
      if (auto f = t->Find(a)) {
        fuzz::Check(f->start <= a && a < f->end, "a function found outside itself",
                    std::string(bytes));
      }
    }
  }
  return 0;
}

// The qv-aggr-dump decoder: the input as one datagram, as text lines, and
// as a byte stream of frames fed whole and again in pieces (the first byte
// chooses the piece size), which must decode alike.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "decoder.h"
#include "fuzz_util.h"

using namespace qv;
using namespace qv::aggrdump;

namespace {

std::vector<std::string> render(const Decoded& d) {
  std::vector<std::string> out;
  for (const auto& e : d.entries) out.push_back(FormatEntry(e));
  for (const auto& e : d.errors) out.push_back("error: " + e);
  return out;
}

std::vector<std::string> streamed(std::span<const uint8_t> bytes, size_t piece) {
  StreamDecoder dec;
  Decoded all;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    Decoded d = dec.Feed(bytes.subspan(at, std::min(piece, bytes.size() - at)));
    all.entries.insert(all.entries.end(), d.entries.begin(), d.entries.end());
    all.errors.insert(all.errors.end(), d.errors.begin(), d.errors.end());
  }
  Decoded end = dec.Finish();
  all.errors.insert(all.errors.end(), end.errors.begin(), end.errors.end());
  // Entries and errors are rendered in separate runs: their interleaving
  // depends on where the pieces end.
  return render(all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 32 + 1;
  std::span<const uint8_t> bytes(data + 1, size - 1);
  for (const auto& line : render(DecodeDatagram(bytes))) (void)line;
  for (const auto& line : render(DecodeLines(fuzz::AsText(bytes.data(), bytes.size())))) (void)line;
  const auto whole = streamed(bytes, std::max<size_t>(bytes.size(), 1));
  fuzz::Check(streamed(bytes, piece) == whole, "a stream decodes differently in pieces");
  return 0;
}

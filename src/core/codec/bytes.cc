/*
 * Turns byte strings into Base64, hexadecimal or gzip data and unpacks gzip again, with OpenSSL
 * doing the Base64 and zlib the compression. Gzip packs its input in one deflate call into a
 * buffer sized beforehand, while Gunzip loops over a fixed chunk because the unpacked size is not
 * known. No state outlives a call: each gzip call starts its own zlib stream and ends it before
 * returning.
 */
#include "core/codec/bytes.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>

namespace qv::codec {
namespace {

// Releases the compressor on every way out.
struct Deflater {
  z_stream z{};
  // Set only after deflateInit2 succeeds, so a failed start is not followed by deflateEnd.
  bool live = false;
  ~Deflater() {
    if (live) deflateEnd(&z);
  }
};

Status zlibError(const char* what, int rc, const z_stream& z) {
  std::string text = std::string("gzip: ") + what + " failed (" + std::to_string(rc) + ")";
  if (z.msg != nullptr) text += std::string(": ") + z.msg;
  return kit::Error(text);
}

}  // namespace

std::string Base64(std::string_view data) {
  // EVP_EncodeBlock takes an int length; no caller comes near it, but a
  // longer input is encoded in pieces of whole groups all the same.
  constexpr size_t kPiece = 3 * (1 << 28);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t at = 0; at < data.size(); at += kPiece) {
    std::string_view piece = data.substr(at, kPiece);
    const size_t start = out.size();
    out.resize(start + (piece.size() + 2) / 3 * 4 + 1);  // EVP_EncodeBlock adds a NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                  reinterpret_cast<const unsigned char*>(piece.data()),
                                  static_cast<int>(piece.size()));
    // n leaves out the closing NUL, so this drops it and the next piece starts right after the
    // last character. 4 bytes give (4 + 2) / 3 * 4 = 8 characters, 9 with the NUL.
    out.resize(start + static_cast<size_t>(n));
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

Result<std::string> Gzip(std::string_view data, int level, GzipWindow window) {
  if (data.size() > UINT_MAX) return kit::Error("gzip: input too large");
  int window_bits = 15;
  int mem_level = 8;  // zlib's default
  if (window == GzipWindow::kFitData) {
    // For 1000 bytes 512 is too small and 1024 is enough, so window_bits ends at 10 and mem_level
    // at 3. At 15 bits the formula gives 8, the same as the default.
    window_bits = 9;
    while (window_bits < 15 && (size_t{1} << window_bits) < data.size()) ++window_bits;
    mem_level = std::max(1, window_bits - 7);
  }
  Deflater d;
  // Window bits plus 16: a gzip wrapper instead of a zlib one.
  int rc = deflateInit2(&d.z, level, Z_DEFLATED, window_bits + 16, mem_level, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("init", rc, d.z);
  d.live = true;
  gz_header header{};
  header.os = 255;  // unknown operating system, as most writers send
  // This has to come before the first deflate call. zlib keeps the pointer, so `header` must live
  // until deflate has written it.
  rc = deflateSetHeader(&d.z, &header);
  if (rc != Z_OK) return zlibError("header", rc, d.z);

  std::string out;
  out.resize(deflateBound(&d.z, static_cast<uLong>(data.size())) + 32);
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = static_cast<uInt>(out.size());
  rc = deflate(&d.z, Z_FINISH);
  if (rc != Z_STREAM_END) return zlibError("deflate", rc, d.z);
  out.resize(d.z.total_out);
  return out;
}

Status Gunzip(std::string_view in, size_t max_out, std::string* out) {
  out->clear();
  if (in.size() > UINT_MAX) return kit::Error("gzip: input too large");
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return kit::Error("gzip: cannot start decoder");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  Status st;
  char chunk[16384];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out->append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk, so *out overshoots by at most 16384 bytes before it is cut.
    // Exactly max_out bytes pass.
    if (out->size() > max_out) {
      out->resize(max_out);
      st = kit::Error("http: response body too large");
      break;
    }
    if (rc == Z_STREAM_END) {
      // Several gzip members one after another form one body.
      if (z.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding goes on at the next member; trailing
      // bytes that are no gzip header fail as bad data.
      inflateReset(&z);
      continue;
    }
    // Z_BUF_ERROR means no progress was possible. The output chunk is fresh, so the input ran out
    // inside a member; empty input ends here too.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      st = kit::Error("unexpected EOF");
      break;
    }
    if (rc != Z_OK) {
      st = kit::Error(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
      break;
    }
  }
  inflateEnd(&z);
  return st;
}

}  // namespace qv::codec

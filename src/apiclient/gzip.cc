#include "apiclient/gzip.h"

#include <zlib.h>

#include <climits>

namespace qv::api {
namespace {

// Releases the compressor on every way out.
struct Deflater {
  z_stream z{};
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

Result<std::string> Gzip(std::string_view data, int level) {
  if (data.size() > UINT_MAX) return kit::Error("gzip: input too large");
  Deflater d;
  // 15 window bits plus 16: a gzip wrapper instead of a zlib one.
  int rc = deflateInit2(&d.z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlibError("init", rc, d.z);
  d.live = true;
  gz_header header{};
  header.os = 255;  // unknown operating system, as most writers send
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

}  // namespace qv::api

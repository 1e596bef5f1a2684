// Test helper: the decompressed text of a gzip body ("" plus a failed
// expectation when it is not one whole gzip member).
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace qv::api::testing {

inline std::string Gunzip(std::string_view z) {
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) {
    ADD_FAILURE() << "inflateInit2";
    return "";
  }
  std::string out;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data()));
  s.avail_in = static_cast<uInt>(z.size());
  int rc = Z_OK;
  char buf[4096];
  while (rc == Z_OK) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    out.append(buf, sizeof buf - s.avail_out);
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;
  }
  const bool whole = rc == Z_STREAM_END && s.avail_in == 0;
  inflateEnd(&s);
  if (!whole) {
    ADD_FAILURE() << "not one whole gzip member (rc " << rc << ")";
    return "";
  }
  return out;
}

}  // namespace qv::api::testing

// A small writer of compact JSON text, the one encoder of API request
// bodies. Strings are escaped so that the text is safe to embed in HTML and
// always valid UTF-8:
//   - '"' and '\' as \" and \\; \b \f \n \r \t as such; other bytes below
//     0x20 as \u00XX (lower-case hexadecimal);
//   - "<", ">", "&" as \u003c, \u003e, \u0026; U+2028 and U+2029 as
//     \u2028 and \u2029;
//   - every byte that is not part of a valid UTF-8 sequence as \ufffd.
// Floats are written in the shortest form that reads back exactly: plain
// decimal notation, or exponent notation (e-7, e+21) below 1e-6 and from
// 1e21 on. NaN and infinities cannot be written: the writer records the
// failure and Finish() returns it.
//
// Members and array items are separated automatically:
//   JsonWriter w;
//   w.BeginObject(); w.Key("a").Uint(1); w.Key("b").Null(); w.EndObject();
//   Result<std::string> text = w.Finish();   // {"a":1,"b":null}
//
// Not thread-safe; one writer per text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/status.h"

namespace qv::apiclient {

class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next object member; returns the writer for its value:
  // w.Key("a").Uint(1).
  JsonWriter& Key(std::string_view name);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // A 64-bit float; NaN and infinities make the writer fail.
  void Float(double v);
  void Bool(bool v);
  void Null();
  // A byte array: a string of padded standard Base64.
  void Bytes(std::string_view data);
  // A number held in a string, e.g. "18446744073709551615".
  void QuotedUint(uint64_t v);

  // The text, or the first failure.
  Result<std::string> Finish();

 private:
  void separate();
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  Status failure_;
  // One entry per open object or array: true once it holds an item.
  std::vector<bool> open_;
  bool after_key_ = false;
};

// Appends v as a JSON number; fails for NaN and infinities.
Status AppendJsonFloat(std::string& out, double v);

}  // namespace qv::apiclient

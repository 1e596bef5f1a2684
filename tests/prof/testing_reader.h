// A small reader of gzip-compressed profiles for the tests: just the parts
// they look at, decoded field by field from the wire format.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qv::prof::testing {

// Unpacks a gzip-compressed profile and turns its numeric references into plain strings, so that
// tests can compare stacks and values directly. Read has gunzip inflate the whole input, then
// walks the bytes with nested detail::cursor objects, gathering strings, functions, locations and
// raw samples. Names are resolved only after that walk, because a message may refer to one that
// comes later. Callers must look at ok first: a failed read returns whatever had been filled in so
// far.
struct ReadSample {
  std::vector<uint64_t> locations;
  std::vector<int64_t> values;
  std::map<std::string, std::string> labels;
  std::vector<std::string> functions;  // innermost first; "" where not named
};

struct ReadMapping {
  uint64_t start = 0, limit = 0;
  std::string file, build_id;
  bool has_functions = false;
};

struct ReadLocation {
  uint64_t mapping = 0;  // id
  uint64_t address = 0;
  bool named = false;
};

struct ReadProfile {
  // Set as the last step of Read, so an early return leaves it false even when other fields are
  // already filled.
  bool ok = false;
  std::vector<std::string> strings;
  std::vector<std::string> sample_types;  // "type/unit"
  std::vector<ReadSample> samples;
  int mappings_with_build_id = 0;
  std::map<uint64_t, ReadMapping> mappings;    // by id
  std::map<uint64_t, ReadLocation> locations;  // by id

  // The summed value `index` of the samples whose stack names a function
  // containing `fn`.
  int64_t ValueAt(std::string_view fn, size_t index) const {
    int64_t sum = 0;
    for (const ReadSample& s : samples) {
      for (const std::string& f : s.functions) {
        if (f.find(fn) != std::string::npos) {
          // One sample counts once however often the function recurs: a stack naming it twice with
          // value 5 adds 5, not 10. An index past the sample's values throws std::out_of_range.
          sum += s.values.at(index);
          break;
        }
      }
    }
    return sum;
  }
};

namespace detail {
struct cursor {
  std::string_view b;
  bool bad = false;
  uint64_t varint() {
    uint64_t v = 0;
    // Seven bits a byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300. The limit on
    // shift allows ten bytes; a tenth that still has its high bit set ends in the failure below,
    // as does running out of input.
    for (int shift = 0; shift < 64; shift += 7) {
      if (b.empty()) break;
      auto c = static_cast<uint8_t>(b[0]);
      b.remove_prefix(1);
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    bad = true;
    return 0;
  }
  // Next field: number, wire type, and the payload for length-delimited.
  bool next(int* field, uint64_t* value, std::string_view* bytes) {
    // False means either the end of the input or an error, so callers have to check bad after
    // their loop. Only the output that fits the wire type is written; the other keeps its earlier
    // value.
    if (b.empty() || bad) return false;
    uint64_t tag = varint();
    *field = static_cast<int>(tag >> 3);
    if ((tag & 7) == 0) {
      *value = varint();
    } else if ((tag & 7) == 2) {
      uint64_t n = varint();
      if (n > b.size()) {
        bad = true;
        return false;
      }
      *bytes = b.substr(0, n);
      b.remove_prefix(n);
    } else {
      bad = true;
      return false;
    }
    return !bad;
  }
};
inline std::vector<uint64_t> packed(std::string_view bytes) {
  cursor c{bytes};
  std::vector<uint64_t> out;
  while (!c.b.empty() && !c.bad) out.push_back(c.varint());
  return out;
}
}  // namespace detail

inline bool gunzip(const std::string& gz, std::string* out) {
  z_stream z{};
  // 15 is the largest window, and the added 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[1 << 16];
  int rc;
  // Input that stops short makes inflate return Z_BUF_ERROR once it can get no further, which ends
  // the loop and fails the check for Z_STREAM_END.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  bool ok = rc == Z_STREAM_END && z.avail_in == 0;  // exactly one member
  inflateEnd(&z);
  return ok;
}

inline ReadProfile Read(const std::string& gz) {
  ReadProfile p;
  std::string raw;
  if (!gunzip(gz, &raw)) return p;
  std::vector<std::pair<uint64_t, uint64_t>> types;
  std::map<uint64_t, uint64_t> loc_fn;
  std::map<uint64_t, uint64_t> fn_name;
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> mapping_strings;  // file, build ID
  struct pending {
    std::vector<uint64_t> locs;
    std::vector<int64_t> values;
    std::vector<std::pair<uint64_t, uint64_t>> labels;
  };
  std::vector<pending> samples;
  // The cursors and views below point into raw without copying, so raw must stay unchanged until
  // the walk is over.
  detail::cursor c{raw};
  int f;
  uint64_t v = 0;
  std::string_view b;
  while (c.next(&f, &v, &b)) {
    detail::cursor m{b};
    int g;
    uint64_t w = 0;
    std::string_view sb;
    if (f == 1) {
      std::pair<uint64_t, uint64_t> t{0, 0};
      while (m.next(&g, &w, &sb)) (g == 1 ? t.first : t.second) = w;
      types.push_back(t);
    } else if (f == 2) {
      pending s;
      while (m.next(&g, &w, &sb)) {
        if (g == 1) s.locs = detail::packed(sb);
        if (g == 2)
          for (uint64_t x : detail::packed(sb)) s.values.push_back(static_cast<int64_t>(x));
        if (g == 3) {
          detail::cursor l{sb};
          int h;
          uint64_t x = 0;
          std::string_view lb;
          std::pair<uint64_t, uint64_t> kv{0, 0};
          while (l.next(&h, &x, &lb)) {
            if (h == 1) kv.first = x;
            if (h == 2) kv.second = x;
          }
          s.labels.push_back(kv);
        }
      }
      samples.push_back(std::move(s));
    } else if (f == 3) {
      uint64_t id = 0, file = 0, build_id = 0;
      ReadMapping rm;
      while (m.next(&g, &w, &sb)) {
        if (g == 1) id = w;
        if (g == 2) rm.start = w;
        if (g == 3) rm.limit = w;
        if (g == 5) file = w;
        if (g == 6) build_id = w;
        if (g == 7) rm.has_functions = w != 0;
      }
      if (build_id != 0) p.mappings_with_build_id++;
      mapping_strings[id] = {file, build_id};
      p.mappings[id] = rm;
    } else if (f == 4) {
      uint64_t id = 0, fn = 0;
      ReadLocation rl;
      while (m.next(&g, &w, &sb)) {
        if (g == 1) id = w;
        if (g == 2) rl.mapping = w;
        if (g == 3) rl.address = w;
        if (g == 4) {
          detail::cursor l{sb};
          int h;
          uint64_t x = 0;
          std::string_view lb;
          while (l.next(&h, &x, &lb))
            if (h == 1) fn = x;
        }
      }
      rl.named = fn != 0;
      p.locations[id] = rl;
      // Stored even when fn is 0, which lets the resolving step tell a location without a function
      // from an id that was never defined.
      loc_fn[id] = fn;
    } else if (f == 5) {
      uint64_t id = 0, name = 0;
      while (m.next(&g, &w, &sb)) {
        if (g == 1) id = w;
        if (g == 2) name = w;
      }
      fn_name[id] = name;
    } else if (f == 6) {
      p.strings.emplace_back(b);
    }
    if (m.bad) return p;
  }
  if (c.bad) return p;
  // With three strings, index 2 gives the third and index 3 gives "?", so a bad reference shows up
  // in a comparison instead of reading out of bounds.
  auto s = [&](uint64_t i) { return i < p.strings.size() ? p.strings[i] : std::string("?"); };
  for (auto [t, u] : types) p.sample_types.push_back(s(t) + "/" + s(u));
  for (auto& [id, fb] : mapping_strings) {
    p.mappings[id].file = s(fb.first);
    p.mappings[id].build_id = s(fb.second);
  }
  for (pending& ps : samples) {
    ReadSample rs;
    rs.locations = ps.locs;
    rs.values = ps.values;
    for (auto [k, val] : ps.labels) rs.labels[s(k)] = s(val);
    for (uint64_t l : ps.locs) {
      if (!loc_fn.count(l)) return p;  // unresolved
      if (loc_fn[l] == 0) {
        // An empty name keeps functions in step with locations, one entry for each.
        rs.functions.emplace_back();
        continue;
      }
      if (!fn_name.count(loc_fn[l])) return p;
      rs.functions.push_back(s(fn_name[loc_fn[l]]));
    }
    p.samples.push_back(std::move(rs));
  }
  p.ok = !p.strings.empty() && p.strings[0].empty();
  return p;
}

}  // namespace qv::prof::testing

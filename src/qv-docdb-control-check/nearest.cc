/*
 * Finds the candidate with the fewest edits from a given name, treating case and "_" against "-"
 * as no difference, and drops those beyond a limit that grows with the name's length.
 */
#include "qv-docdb-control-check/nearest.h"

#include <algorithm>
#include <cctype>

namespace qv::docdbcontrolcheck {
namespace {

char folded(char c) {
  if (c == '_') return '-';
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment over three rows; names are short.
  const size_t n = b.size();
  // Rows i-2, i-1 and i of the distance table; the swap case needs the oldest one.
  std::vector<size_t> before(n + 1), prev(n + 1), cur(n + 1);
  for (size_t j = 0; j <= n; ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= n; ++j) {
      const bool same = folded(a[i - 1]) == folded(b[j - 1]);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) &&
          folded(a[i - 2]) == folded(b[j - 1])) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows, so the finished one is in prev, which is also right when `a` is empty.
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[n];
}

std::optional<std::string> NearestName(std::string_view name,
                                       const std::vector<std::string>& candidates) {
  const size_t allowed = std::max<size_t>(1, name.size() / 3);
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const std::string& c : candidates) {
    const size_t d = EditDistance(name, c);
    // "host-idd" has 8 characters, so 2 edits pass; the second test stops "x" from matching "y" at
    // distance 1.
    if (d > allowed || d >= std::max(name.size(), c.size())) continue;
    if (!best || d < best_distance) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace qv::docdbcontrolcheck

// The option name an operator most likely meant: "api_token" is
// "api-token", "QV_HOST_IDD" names "host-idd", which is "host-id".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::docdbcontrolcheck {

// The number of single-character insertions, deletions, substitutions and
// swaps of two neighbours that turn `a` into `b`. "_" and "-" count as the
// same character, and so do the two cases of a letter, since the sources
// the agent reads write names in either form.
size_t EditDistance(std::string_view a, std::string_view b);

// The candidate closest to `name`, when one is close enough to be a slip of
// the hand (at most a third of the name's length wrong, and at least one
// character right); ties go to the first candidate in the list.
std::optional<std::string> NearestName(std::string_view name,
                                       const std::vector<std::string>& candidates);

}  // namespace qv::docdbcontrolcheck

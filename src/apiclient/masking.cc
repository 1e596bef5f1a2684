#include "apiclient/masking.h"

#include <cctype>

namespace qv::apiclient {
namespace {

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string RedactURLPassword(std::string_view value) {
  const size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0 ||
      std::isalpha(static_cast<unsigned char>(value[0])) == 0) {
    return std::string(value);
  }
  for (size_t i = 0; i < sep; ++i) {
    if (!isSchemeChar(value[i])) return std::string(value);
  }
  const size_t begin = sep + 3;
  const size_t end = std::min(value.find_first_of("/?#", begin), value.size());
  const std::string_view authority = value.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(value);
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(value);
  std::string out(value.substr(0, begin + colon + 1));
  out += kPasswordMask;
  out += value.substr(begin + at);
  return out;
}

ConfigData MaskedForReport(const ConfigData& data) {
  ConfigData out;
  for (const auto& [name, elem] : data.Elems) {
    ConfigElem e = elem;
    if (e.Value && !e.Value->empty()) {
      const bool secret_name = name.size() >= 7 && name.compare(0, 7, "secret-") == 0;
      if (e.Sensitive || secret_name) {
        e.Value = kSecretMask;
      } else {
        e.Value = RedactURLPassword(*e.Value);
      }
    }
    out.Elems.emplace(name, std::move(e));
  }
  return out;
}

}  // namespace qv::apiclient

/*
 * Copies the configuration entry by entry, so the caller's data stays untouched, and masks or
 * redacts each non-empty value.
 */
#include "apiclient/masking.h"

#include "core/codec/text.h"

namespace qv::apiclient {

ConfigData MaskedForReport(const ConfigData& data) {
  ConfigData out;
  for (const auto& [name, elem] : data.Elems) {
    ConfigElem e = elem;
    if (e.Value && !e.Value->empty()) {
      // Case-sensitive; the bare name "secret-" matches too.
      const bool secret_name = name.size() >= 7 && name.compare(0, 7, "secret-") == 0;
      if (e.Sensitive || secret_name) {
        e.Value = kSecretMask;
      } else {
        e.Value = codec::RedactUrlPassword(*e.Value, codec::UrlScheme::kValidScheme);
      }
    }
    out.Elems.emplace(name, std::move(e));
  }
  return out;
}

}  // namespace qv::apiclient

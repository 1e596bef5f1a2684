// The parameter-store source: one parameter per option under each of the
// registry's path prefixes. ParameterStore is the client seam; Parse makes
// one only when a prefix is configured and fails when none can be made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/kit/status.h"

namespace qv::config {

class ParameterStore {
 public:
  struct Parameter {
    std::optional<std::string> name;
    std::optional<std::string> value;
  };
  struct Page {
    std::vector<std::optional<Parameter>> parameters;  // entries may be absent
    std::string next_token;
  };

  virtual ~ParameterStore() = default;
  // One GetParametersByPath request with decryption; `next_token` empty on
  // the first page. A missing reply is nullopt.
  virtual Result<std::optional<Page>> GetParametersByPath(const std::string& path,
                                                          const std::string& next_token) = 0;
};

}  // namespace qv::config

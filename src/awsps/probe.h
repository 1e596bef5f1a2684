// What the Parameter Store client would find before its first request,
// without sending one to the store: the CA bundle it would trust, the
// region, the endpoint and where the credentials come from. Finding the
// region or the credentials may still ask the instance metadata service,
// the token service or a container endpoint, exactly as the client does.
// Used by the configuration checker; secrets found are dropped at once and
// never reach the result.
#pragma once

#include <string>

#include "awsps/settings.h"
#include "core/kit/status.h"

namespace qv::awsps {

struct Probe {
  Status ca_bundle;            // the bundle named by AWS_CA_BUNDLE or ca_bundle could not be used
  std::string region;          // empty when none was found
  Status region_failure;       // why none was found, as the client would say it
  std::string endpoint;        // the store's endpoint for that region
  std::string credentials;     // the source that gave them ("environment", "shared profile x", ...)
  Status credentials_failure;  // why none gave any
};

// Resolves as the client's first request does; every step that can run
// runs, so that one report says what is missing.
Probe ProbeStore(Settings s = {});

}  // namespace qv::awsps

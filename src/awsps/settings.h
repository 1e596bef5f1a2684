// What the Parameter Store client takes from the process, with seams for
// tests: the environment, the clock (wall time and the back-off's waits),
// the back-off's jitter, and
// the time limits of each kind of request, of reading a file and of
// running a credential process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/kit/clock.h"
#include "xnet/net.h"
#include "xnet/proxy/proxy.h"

namespace qv::awsps {

inline constexpr std::chrono::milliseconds kCredentialProcessTimeout{60000};

struct Settings {
  proxy::Getenv getenv = proxy::OsGetenv;  // "" when unset
  // Wall time for signatures and expiries, and the back-off's waits.
  // Default: kit::RealClock().
  kit::Clock* clock = nullptr;
  std::function<double()> jitter;  // default: uniform in [0, 1)
  // One attempt at the store or at the token service.
  std::chrono::milliseconds request_timeout{10000};
  // One request to the container or instance metadata endpoints.
  std::chrono::milliseconds metadata_timeout{2000};
  // How long a shared credentials, config or token file that is a pipe (a
  // FIFO, a process substitution) may take to deliver the end of its data.
  std::chrono::milliseconds file_read_timeout{5000};
  // How long a profile's credential_process may take to write its keys and
  // end, as the SDKs allow it.
  std::chrono::milliseconds credential_process_timeout = kCredentialProcessTimeout;
  // Set by the client when AWS_CA_BUNDLE or the profile's ca_bundle names
  // the roots to trust: every request then goes through it. Null: the
  // process-wide transport.
  std::shared_ptr<xnet::Transport> transport;
};

// Settings with every unset seam filled in.
Settings Complete(Settings s);

}  // namespace qv::awsps

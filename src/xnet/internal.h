// Pieces shared by the xnet sources; not for use outside src/xnet/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/kit/status.h"
#include "xnet/env_proxy.h"
#include "xnet/net.h"
#include "xnet/proxy/url.h"

namespace qv::xnet::internal {

struct TlsConfig {
  bool skip_verify = false;   // no chain or host-name verification
  bool custom_roots = false;  // trust only roots_pem instead of the OS roots
  std::string roots_pem;
};

// Everything a transport is made from; immutable once installed.
struct Settings {
  Limits limits;
  enum Mode { kNone, kFixedHttp, kEnvHttp, kDialer } mode = kNone;
  proxy::Url fixed_proxy;                 // kFixedHttp
  std::shared_ptr<const EnvProxy> env;    // kEnvHttp
  std::shared_ptr<proxy::Dialer> dialer;  // kDialer
  TlsConfig tls;
  bool idle_reaper_task = true;  // NetOptions::idle_reaper_task
};

// Builds a transport from s and makes it the process-wide one; the old
// one's idle connections close. Fails only on trust roots that do not load.
qv::Status Install(const Settings& s);
Settings CurrentSettings();
qv::Result<Route> RouteFor(const Settings& s, std::string_view url);

}  // namespace qv::xnet::internal

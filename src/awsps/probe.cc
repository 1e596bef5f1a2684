#include "awsps/probe.h"

#include "awsps/credentials.h"
#include "awsps/http.h"

namespace qv::awsps {

Probe ProbeStore(Settings s) {
  s = Complete(std::move(s));
  Probe p;
  if (!s.transport) {
    auto t = CaBundleTransport(s);
    if (!t.ok()) {
      p.ca_bundle = t.status();
      return p;
    }
    s.transport = *t;
  }
  auto region = ResolveRegion(s);
  if (region.ok()) {
    p.region = *region;
    p.endpoint = EndpointFor(s, "ssm", p.region);
  } else {
    p.region_failure = region.status();
  }
  // The web-identity source asks the token service of the region; without
  // one it still tells whether that source is configured.
  auto creds = ResolveCredentials(s, p.region);
  if (creds.ok()) {
    p.credentials = creds->source;
  } else {
    p.credentials_failure = creds.status();
  }
  return p;
}

}  // namespace qv::awsps

#include "awsps/http.h"

#include "awsps/profile.h"
#include "core/kit/file.h"
#include "xnet/net.h"

namespace qv::awsps {

std::optional<xnet::NetOptions> EnvironmentRoute(const proxy::Getenv& getenv) {
  if (getenv("HTTPS_PROXY").empty() && getenv("https_proxy").empty()) return std::nullopt;
  xnet::NetOptions opts;
  opts.getenv = [getenv](const std::string& name) -> std::string {
    // The SDKs take only the HTTPS proxy and its exceptions: no SOCKS, no
    // plain-http proxy, so metadata requests never leave the host's route.
    if (name == "HTTPS_PROXY" || name == "https_proxy" || name == "NO_PROXY" ||
        name == "no_proxy") {
      return getenv(name);
    }
    return "";
  };
  return opts;
}

Result<xnet::HttpResponse> Send(const Settings& s, xnet::HttpRequest req) {
  if (s.transport) return s.transport->Send(req);
  return xnet::Send(req);
}

Result<std::shared_ptr<xnet::Transport>> CaBundleTransport(const Settings& s) {
  std::string path = s.getenv("AWS_CA_BUNDLE");
  if (path.empty()) {
    auto p = LoadProfile(s);
    if (!p.ok()) return p.status();
    path = p->Get("ca_bundle");
  }
  if (path.empty()) return std::shared_ptr<xnet::Transport>();
  const std::string what = "CaBundleLoad: CA bundle " + path;
  kit::FileRead f = kit::ReadFileBounded(path, kMaxCaBundleBytes, s.file_read_timeout);
  if (Status st = f.Check(what); !st.ok()) return st;
  // The transport made here takes over the process-wide route, which start-up
  // set to the environment's HTTPS proxy (EnvironmentRoute) before the store
  // was first read.
  auto t = xnet::NewTransportTrusting(f.bytes);
  if (!t.ok()) return kit::Error(what + ": " + t.status().message());
  return *t;
}

std::string Printable(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) {
      out += "...";
      break;
    }
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  }
  return out;
}

}  // namespace qv::awsps

// NetSetup, the dial function and the trusted roots.
#include <atomic>

#include "core/fmt/fmt.h"
#include "core/kit/mutex.h"
#include "log/log.h"
#include "xnet/internal.h"
#include "xnet/net.h"

namespace qv::xnet {

// Defined in the generated roots source.
extern const char kEmbeddedRootsPem[];
// The view in EmbeddedRootsPem takes its length from here, so the PEM text is never scanned for a
// terminating NUL.
extern const size_t kEmbeddedRootsPemSize;

namespace {

// Where both locks are needed, this one comes before the transport's own: loadCaRootCerts holds it
// across Install. NetSetupWith lets go of it before it installs.
kit::Mutex g_roots_mu;
// Once true it stays true, and loadCaRootCerts does nothing from then on.
bool g_roots_loaded GUARDED_BY(g_roots_mu) = false;

}  // namespace

std::chrono::nanoseconds ReadWriteTimeout() { return std::chrono::nanoseconds(0); }

// ctx_given is only printed in the debug line; the deadline of the dial comes from ctx itself.
qv::Result<proxy::Conn> dialWith(bool ctx_given, const proxy::Context* ctx,
                                 std::string_view network, std::string_view address,
                                 std::chrono::nanoseconds dial_timeout,
                                 std::chrono::nanoseconds rw_timeout) {
  // Multiplied before it is divided, since 3 / 4 alone is 0 in integers: a dial limit of 20 s
  // gives a keep-alive of 15 s.
  auto keep_alive = dial_timeout * 3 / 4;
  auto r = proxy::DialTcp(ctx, network, address, dial_timeout, keep_alive);
  if (!r.ok()) {
    qv::log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx_given, network, address,
                    fmt::FormatDuration(dial_timeout), fmt::FormatDuration(rw_timeout),
                    r.status().message());
  }
  return r;
}

qv::Result<proxy::Conn> Dial(const proxy::Context* ctx, std::string_view network,
                             std::string_view address, std::chrono::nanoseconds dial_timeout,
                             std::chrono::nanoseconds rw_timeout) {
  return dialWith(ctx != nullptr, ctx, network, address, dial_timeout, rw_timeout);
}

qv::Result<proxy::Conn> timeoutCapableDialer::DialContext(const proxy::Context* ctx,
                                                          std::string_view network,
                                                          std::string_view address) {
  // Dialed without a context of its own; a caller's deadline still bounds the wait.
  return dialWith(false, ctx, network, address, dialTimeout_, ReadWriteTimeout());
}

std::string_view EmbeddedRootsPem() {
  return std::string_view(kEmbeddedRootsPem, kEmbeddedRootsPemSize);
}

// Starts from the settings in force, so the route and the limits stay and only the roots change.
// When pem holds no certificate, Install fails before the swap and the old transport stays in use.
qv::Status UseRootsFromPem(std::string_view pem) {
  internal::Settings s = internal::CurrentSettings();
  s.tls.custom_roots = true;
  s.tls.roots_pem = std::string(pem);
  return internal::Install(s);
}

// The lock is held until the roots are installed, so a second caller that arrives meanwhile
// returns only once they are in place.
void loadCaRootCerts() {
  kit::MutexLock l(g_roots_mu);
  if (g_roots_loaded) return;
  g_roots_loaded = true;
  if (auto s = UseRootsFromPem(EmbeddedRootsPem()); !s.ok()) qv::log::Fatal(s.message());
}

qv::Status NetSetupWith(std::string_view proxy_uri, bool override_os_certs, bool skip_certs,
                        const NetOptions& options) {
  internal::Settings s;
  s.limits = options.limits;
  s.idle_reaper_task = options.idle_reaper_task;
  s.tls.skip_verify = skip_certs;
  // Must come before the proxy is chosen: the SOCKS dialer below is built on proxy::Direct(), and
  // the "auto" case compares with it.
  proxy::SetDirect(std::make_shared<timeoutCapableDialer>(options.limits.dial));
  if (proxy_uri == "auto") {
    auto d = proxy::FromEnvironmentUsing(options.getenv);
    // Getting the direct dialer back means that the environment names no dialer of its own; HTTP
    // proxies are then looked up per request through s.env.
    if (d != proxy::Direct()) {
      s.mode = internal::Settings::kDialer;
      s.dialer = d;
    } else {
      s.mode = internal::Settings::kEnvHttp;
      s.env = std::make_shared<EnvProxy>(EnvProxy::From(options.getenv));
    }
  } else if (!proxy_uri.empty()) {
    auto u = proxy::ParseUrl(proxy_uri);
    if (!u.ok()) return u.status();
    if (u->scheme == "http" || u->scheme == "https") {
      s.mode = internal::Settings::kFixedHttp;
      s.fixed_proxy = *u;
    } else if (u->scheme == "socks" || u->scheme == "socks5") {
      auto d = proxy::FromURL(&u.value(), proxy::Direct());
      if (!d.ok()) return d.status();
      s.mode = internal::Settings::kDialer;
      s.dialer = *d;
    } else {
      return kit::Error("unknown scheme " + u->scheme);
    }
  }
  if (override_os_certs) {
    s.tls.custom_roots = true;
    s.tls.roots_pem =
        options.roots_pem.empty() ? std::string(EmbeddedRootsPem()) : options.roots_pem;
    kit::MutexLock l(g_roots_mu);
    // Keeps a later loadCaRootCerts from replacing the roots chosen here.
    g_roots_loaded = true;
  }
  if (auto st = internal::Install(s); !st.ok()) {
    // A failure of the embedded bundle is fatal, while a bad PEM from the caller goes back as an
    // error.
    if (override_os_certs && options.roots_pem.empty()) qv::log::Fatal(st.message());
    return st;
  }
  return {};
}

qv::Status NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  return NetSetupWith(proxy_uri, override_os_certs, skip_certs, NetOptions{});
}

qv::Result<Route> RouteFor(std::string_view url) {
  return internal::RouteFor(internal::CurrentSettings(), url);
}

}  // namespace qv::xnet

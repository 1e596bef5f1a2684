// The process-wide HTTP transport (logTransport) on Beast and Asio with
// OpenSSL: the route to each target, dialing, proxy tunnels and the request
// loop. The pool keeps idle connections (pool.cc), TLS is set up in tls.cc
// and one exchange on a connection runs in exchange.cc; conn_internal.h says
// how every operation on a connection is bounded.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>

#include "core/fmt/fmt.h"
#include "core/kit/mutex.h"
#include "log/log.h"
#include "xnet/exchange.h"
#include "xnet/internal.h"
#include "xnet/pool.h"
#include "xnet/proxy/socks5.h"
#include "xnet/tls.h"

namespace qv::xnet {
namespace {

namespace http = internal::beast::http;
namespace asio = internal::asio;
namespace ssl = internal::ssl;
using internal::Clock;
using internal::Connection;
using internal::Earlier;
using internal::RunUntil;
using internal::Settings;

struct Target {
  std::string scheme;    // "http" or "https"
  std::string host;      // host name or IP without brackets
  std::string port;      // defaulted from the scheme
  std::string hostport;  // host:port for dialing
};

// How one request reaches its target.
struct Path {
  Route::Kind kind = Route::kDirect;
  std::optional<proxy::Url> http_proxy;   // kHttpProxy
  std::shared_ptr<proxy::Dialer> dialer;  // kDialer
  std::string key;                        // pool key part
};

std::string defaultPort(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "80";
}

qv::Result<Path> choosePath(const Settings& s, const proxy::Url& u) {
  Path p;
  switch (s.mode) {
    case Settings::kNone:
      break;
    case Settings::kFixedHttp:
      if (u.Hostname().rfind("169.254.", 0) != 0) p.http_proxy = s.fixed_proxy;
      break;
    case Settings::kEnvHttp: {
      auto r = s.env->ProxyFor(u);
      if (!r.ok()) return r.status();
      p.http_proxy = *r;
      break;
    }
    case Settings::kDialer:
      p.kind = Route::kDialer;
      p.dialer = s.dialer;
      p.key = "dialer";
      return p;
  }
  if (p.http_proxy) {
    if (p.http_proxy->scheme == "socks5" || p.http_proxy->scheme == "socks5h") {
      proxy::Url copy = *p.http_proxy;
      auto d = proxy::FromURL(&copy, proxy::Direct());
      if (!d.ok()) return d.status();
      p.kind = Route::kDialer;
      p.dialer = *d;
      p.key = copy.String();
      p.http_proxy.reset();
      return p;
    }
    p.kind = Route::kHttpProxy;
    p.key = p.http_proxy->String();
  }
  return p;
}

class logTransport {
 public:
  // tls may be null: the context is then made at the first TLS handshake.
  logTransport(Settings s, std::shared_ptr<ssl::context> tls)
      : settings_(std::move(s)),
        tls_(std::move(tls)),
        pool_(settings_.limits.idle_conn, settings_.idle_reaper_task) {}

  const Settings& settings() const { return settings_; }

  qv::Result<HttpResponse> RoundTrip(const HttpRequest& req);

  // Logs the cancellation of a request whose overall limit passed and
  // abandons its connection (if it has one yet).
  void CancelRequest(const std::string& uri, Connection* c) {
    auto start = Clock::now();
    qv::log::Warnf("Cancelling request with uri %q", uri);
    if (c) c->Abort();
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    qv::log::Warnf("Request with uri %q successfully cancelled after %v", uri, took);
  }

  void CloseIdleConnections() { pool_.CloseAll(); }
  void ReapIdleConnections() { pool_.Reap(); }

 private:
  qv::Result<std::unique_ptr<Connection>> connect(const Target& t, const Path& p,
                                                  Clock::time_point deadline);
  qv::Result<std::unique_ptr<Connection>> adopt(proxy::Conn& dialed);
  qv::Status handshake(Connection& c, const std::string& host, Clock::time_point deadline,
                       bool inner) {
    return internal::Handshake(c, tls(), host, settings_.tls.skip_verify, deadline,
                               settings_.limits.tls_handshake, inner);
  }
  qv::Status tunnel(Connection& c, const Target& t, const proxy::Url& px,
                    Clock::time_point deadline);

  // The TLS context, made on first use unless given at construction; never
  // replaced once set, so the reference stays valid for the transport's life.
  ssl::context& tls() {
    kit::MutexLock l(tls_mu_);
    if (!tls_) {
      qv::Status st;
      tls_ = internal::MakeTlsContext(settings_.tls, &st);
    }
    return *tls_;
  }

  const Settings settings_;
  kit::Mutex tls_mu_;
  std::shared_ptr<ssl::context> tls_ GUARDED_BY(tls_mu_);
  internal::Pool pool_;
};

qv::Status logTransport::tunnel(Connection& c, const Target& t, const proxy::Url& px,
                                Clock::time_point deadline) {
  std::string wire = "CONNECT " + t.hostport + " HTTP/1.1\r\nHost: " + t.hostport + "\r\n";
  if (px.has_user) wire += "Proxy-Authorization: " + internal::BasicAuth(px) + "\r\n";
  wire += "\r\n";
  auto limit = Earlier(deadline, settings_.limits.response_header);
  http::response_parser<http::empty_body> p;
  p.skip(true);
  boost::system::error_code ec;
  bool done = c.visit([&](auto& s) {
    bool ok = RunUntil(c, limit, &ec,
                       [&](auto h) { asio::async_write(s, asio::buffer(wire), std::move(h)); });
    if (!ok || ec) return ok;
    return RunUntil(c, limit, &ec,
                    [&](auto h) { http::async_read_header(s, c.buf, p, std::move(h)); });
  });
  if (!done) return kit::Error("proxyconnect: timeout awaiting the proxy's answer");
  if (ec) return kit::Error("proxyconnect: " + ec.message());
  int code = p.get().result_int();
  if (code != 200) {
    return kit::Error("proxyconnect: proxy refused the tunnel: " + std::to_string(code) + " " +
                      std::string(p.get().reason()));
  }
  if (c.buf.size() != 0)
    return kit::Error("proxyconnect: proxy sent data before the tunnel opened");
  return {};
}

// Hands a dialed socket over to a new connection.
qv::Result<std::unique_ptr<Connection>> logTransport::adopt(proxy::Conn& dialed) {
  auto c = std::make_unique<Connection>();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(dialed.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  c->sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), dialed.fd(),
                 ec);
  if (ec) return kit::Error("adopt connection: " + ec.message());
  dialed.Release();
  return c;
}

qv::Result<std::unique_ptr<Connection>> logTransport::connect(const Target& t, const Path& p,
                                                              Clock::time_point deadline) {
  proxy::Context ctx{deadline};
  qv::Result<proxy::Conn> dialed = kit::Error("no route");
  std::string proxy_host;
  if (p.kind == Route::kDialer) {
    // Reaching the proxy and the SOCKS exchange together get the dial limit:
    // a proxy that accepts and never answers fails the dial with an error
    // that names the handshake, long before the request's overall limit.
    proxy::Context dial_ctx{Earlier(deadline, settings_.limits.dial)};
    dialed = p.dialer->DialContext(&dial_ctx, "tcp", t.hostport);
  } else if (p.kind == Route::kHttpProxy) {
    proxy_host = p.http_proxy->Hostname();
    std::string port = p.http_proxy->Port();
    if (port.empty()) port = defaultPort(p.http_proxy->scheme);
    dialed = Dial(&ctx, "tcp", proxy::JoinHostPort(proxy_host, port), settings_.limits.dial,
                  ReadWriteTimeout());
    if (!dialed.ok()) return kit::Error("proxyconnect tcp: " + dialed.status().message());
  } else {
    dialed = Dial(&ctx, "tcp", t.hostport, settings_.limits.dial, ReadWriteTimeout());
  }
  if (!dialed.ok()) return dialed.status();
  auto adopted = adopt(*dialed);
  if (!adopted.ok()) return adopted.status();
  std::unique_ptr<Connection> c = std::move(adopted).value();
  if (p.kind == Route::kHttpProxy) {
    if (p.http_proxy->scheme == "https") {
      if (auto s = handshake(*c, proxy_host, deadline, false); !s.ok()) return s;
    }
    if (t.scheme == "https") {
      if (auto s = tunnel(*c, t, *p.http_proxy, deadline); !s.ok()) return s;
      if (auto s = handshake(*c, t.host, deadline, c->tls1 != nullptr); !s.ok()) return s;
    }
  } else if (t.scheme == "https") {
    if (auto s = handshake(*c, t.host, deadline, false); !s.ok()) return s;
  }
  return c;
}

qv::Result<HttpResponse> logTransport::RoundTrip(const HttpRequest& req) {
  const auto start = Clock::now();
  proxy::Url u;
  if (auto st = internal::CheckRequest(req, &u); !st.ok()) return st;
  auto fail = [&](const std::string& why) { return kit::Error(internal::FailText(req, u, why)); };
  const std::string method = req.method.empty() ? "GET" : req.method;
  Target t;
  t.scheme = u.scheme;
  t.host = u.Hostname();
  t.port = u.Port().empty() ? defaultPort(u.scheme) : u.Port();
  t.hostport = proxy::JoinHostPort(t.host, t.port);
  auto path = choosePath(settings_, u);
  if (!path.ok()) return fail(path.status().message());
  const std::string uri = u.RequestUri();
  const Clock::time_point deadline =
      req.timeout.count() > 0 ? start + std::chrono::duration_cast<Clock::duration>(req.timeout)
                              : Clock::time_point::max();
  const bool absolute = path->kind == Route::kHttpProxy && t.scheme == "http";
  const internal::Wire wire = internal::BuildWire(req, u, absolute ? &*path->http_proxy : nullptr);

  const std::string key = t.scheme + "|" + t.hostport + "|" + path->key;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> c = attempt == 0 ? pool_.Take(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      auto made = connect(t, *path, deadline);
      if (!made.ok()) {
        if (Clock::now() >= deadline) {
          CancelRequest(uri, nullptr);
          return fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
        }
        return fail(made.status().message());
      }
      c = std::move(made).value();
    }
    internal::Outcome ex;
    internal::Exchange(*c, wire, deadline, settings_.limits.response_header, &ex);
    if (ex.timeout == internal::Timeout::kOverall) {
      CancelRequest(uri, c.get());
      if (ex.resp.status_code == 0) {
        return fail("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
      }
      return std::move(ex.resp);
    }
    if (ex.resp.status_code == 0) {
      c->Abort();
      // A kept-alive connection that the peer closed just before we used it:
      // try once more on a fresh one, as long as no answer had begun. Once a
      // byte of the request has gone out the server may have acted on it,
      // so only a request that is safe to repeat goes again; a check-in or
      // an event is never sent twice.
      const bool repeatable = !ex.written || method == "GET" || method == "HEAD";
      if (reused && repeatable && !ex.answered && attempt == 0 &&
          ex.timeout == internal::Timeout::kNone)
        continue;
      return fail(ex.status.message());
    }
    if (ex.keep && !wire.close) {
      pool_.Put(key, std::move(c));
    } else {
      c->Abort();
    }
    return std::move(ex.resp);
  }
}

kit::Mutex g_mu;
std::shared_ptr<logTransport>& transportSlot() REQUIRES(g_mu) {
  static auto* slot = new std::shared_ptr<logTransport>();
  return *slot;
}

std::shared_ptr<logTransport> current() {
  kit::MutexLock l(g_mu);
  auto& slot = transportSlot();
  if (!slot) slot = std::make_shared<logTransport>(Settings{}, nullptr);
  return slot;
}

}  // namespace

std::string HttpResponse::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (boost::beast::iequals(h.name, name)) return h.value;
  }
  return "";
}

qv::Result<HttpResponse> Send(const HttpRequest& req) { return current()->RoundTrip(req); }

qv::Status CheckRequest(const HttpRequest& req) {
  proxy::Url u;
  return internal::CheckRequest(req, &u);
}

void CloseIdleConnections() { current()->CloseIdleConnections(); }

void ReapIdleConnections() { current()->ReapIdleConnections(); }

std::chrono::nanoseconds IdleCheckPeriod() {
  return internal::Pool::CheckPeriod(current()->settings().limits.idle_conn);
}

namespace internal {

qv::Status Install(const Settings& s) {
  // Roots of our own are loaded now, so that a bundle without a certificate
  // fails the set-up; the operating system's wait for the first handshake.
  std::shared_ptr<ssl::context> ctx;
  if (s.tls.custom_roots) {
    qv::Status st;
    ctx = internal::MakeTlsContext(s.tls, &st);
    if (!ctx) return st;
  }
  auto t = std::make_shared<logTransport>(s, std::move(ctx));
  std::shared_ptr<logTransport> old;
  {
    kit::MutexLock l(g_mu);
    old = std::move(transportSlot());
    transportSlot() = std::move(t);
  }
  if (old) old->CloseIdleConnections();
  return {};
}

Settings CurrentSettings() { return current()->settings(); }

}  // namespace internal

namespace {

class ownTransport : public Transport {
 public:
  explicit ownTransport(std::shared_ptr<logTransport> t) : t_(std::move(t)) {}
  qv::Result<HttpResponse> Send(const HttpRequest& req) override { return t_->RoundTrip(req); }

 private:
  std::shared_ptr<logTransport> t_;
};

}  // namespace

qv::Result<std::shared_ptr<Transport>> NewTransportTrusting(std::string_view roots_pem) {
  Settings s = current()->settings();
  s.tls.skip_verify = false;
  s.tls.custom_roots = true;
  s.tls.roots_pem = std::string(roots_pem);
  // Its few idle connections are closed when it goes, not by a task.
  s.idle_reaper_task = false;
  qv::Status st;
  auto ctx = internal::MakeTlsContext(s.tls, &st);
  if (!ctx) return st;
  return std::shared_ptr<Transport>(
      std::make_shared<ownTransport>(std::make_shared<logTransport>(s, std::move(ctx))));
}

namespace internal {

qv::Result<Route> RouteFor(const Settings& s, std::string_view url) {
  auto u = proxy::ParseUrl(url);
  if (!u.ok()) return u.status();
  auto p = choosePath(s, *u);
  if (!p.ok()) return p.status();
  Route r;
  r.kind = p->kind;
  if (p->http_proxy) r.proxy = p->http_proxy->Redacted();
  r.dialer = p->dialer;
  return r;
}

}  // namespace internal
}  // namespace qv::xnet
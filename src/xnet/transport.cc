// The process-wide HTTP transport (logTransport) on Beast and Asio with
// OpenSSL. Every operation on a connection runs on the calling thread: it is
// started asynchronously on the connection's own io_context, which is then
// run until the operation completes or its deadline passes; a late
// operation is abandoned by closing the socket. So no request outlives its
// limits, and a connection is only ever touched by the one request that
// holds it (the pool hands it over under the pool lock).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

#include "core/fmt/fmt.h"
#include "core/kit/mutex.h"
#include "core/kit/signal.h"
#include "core/kit/task.h"
#include "log/log.h"
#include "xnet/internal.h"
#include "xnet/proxy/socks5.h"

namespace qv::xnet {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Tcp = asio::ip::tcp::socket;
using Tls1 = ssl::stream<Tcp&>;   // TLS to the target, or to an HTTPS proxy
using Tls2 = ssl::stream<Tls1&>;  // TLS to the target inside TLS to an HTTPS proxy
using internal::Settings;

constexpr size_t kMaxHeaderBytes = 64 << 10;
// Informational (1xx) answers read ahead of the real one before giving up.
constexpr int kMaxInformational = 5;

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

Clock::time_point earlier(Clock::time_point a, std::chrono::nanoseconds d) {
  auto b = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  return std::min(a, b);
}

std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

std::string basicAuth(const proxy::Url& u) { return "Basic " + base64(u.user + ":" + u.password); }

// One kept-alive connection: the socket, its TLS layers and the bytes read
// ahead. Owned by one request at a time or by the pool.
struct Connection {
  asio::io_context ioc{1};
  Tcp sock{ioc};
  std::unique_ptr<Tls1> tls1;
  std::unique_ptr<Tls2> tls2;
  beast::flat_buffer buf;
  Clock::time_point idle_since;

  template <class F>
  decltype(auto) visit(F&& f) {
    if (tls2) return f(*tls2);
    if (tls1) return f(*tls1);
    return f(sock);
  }

  // Closes the socket and lets any pending operation finish as aborted.
  void Abort() {
    boost::system::error_code ig;
    sock.shutdown(asio::socket_base::shutdown_both, ig);
    sock.close(ig);
    ioc.restart();
    ioc.run();
  }

  // A pooled connection is usable only when nothing arrived while it was
  // idle: readable means the peer closed it or sent something unasked.
  bool LooksAlive() {
    if (!sock.is_open() || buf.size() != 0) return false;
    pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// Runs an operation started by start(handler) until it completes (true) or
// the deadline passes (false). A late operation is abandoned at once: the
// socket is closed and the operation finishes as aborted before this
// returns, so nothing it refers to is used after the caller's scope ends.
// When n is given, it receives the byte count the operation reports.
template <class Start>
bool runUntil(Connection& c, Clock::time_point deadline, boost::system::error_code* ec,
              Start&& start, size_t* n = nullptr) {
  bool done = false;
  start([&done, ec, n](const boost::system::error_code& e, auto&&... rest) {
    *ec = e;
    if constexpr (sizeof...(rest) == 1) {
      if (n) ((*n = static_cast<size_t>(rest)), ...);
    }
    done = true;
  });
  c.ioc.restart();
  if (deadline == Clock::time_point::max()) {
    c.ioc.run();
  } else {
    while (!done && Clock::now() < deadline && c.ioc.run_one_until(deadline) > 0) {
    }
  }
  if (done) return true;
  c.Abort();
  return false;
}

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

std::string opName(std::string_view method) {
  std::string op = lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

std::shared_ptr<ssl::context> makeTlsContext(const internal::TlsConfig& t, qv::Status* st) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  if (t.custom_roots) {
    X509_STORE* store = X509_STORE_new();
    BIO* bio = BIO_new_mem_buf(t.roots_pem.data(), static_cast<int>(t.roots_pem.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) {
      X509_STORE_free(store);
      *st = kit::Error("invalid PEM");
      return nullptr;
    }
    SSL_CTX_set_cert_store(ctx->native_handle(), store);
  } else {
    // The operating system's roots: the default bundle file and the default
    // hashed directory (SSL_CERT_FILE and SSL_CERT_DIR move them). Many
    // systems ship only the bundle, so the directory alone is not enough.
    // The bundle is parsed here, once per transport; the transport builds
    // this context at its first TLS handshake, so plain-HTTP work never pays
    // for it. Either location may be missing.
    SSL_CTX_set_default_verify_paths(ctx->native_handle());
    ERR_clear_error();
  }
  ctx->set_verify_mode(t.skip_verify ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

bool isIP(const std::string& host) {
  proxy::IP ip;
  return proxy::ParseIP(host, &ip);
}

enum class Timeout { kNone, kPhase, kOverall };

// Outcome of one attempt on one connection.
struct Exchange {
  qv::Status status;  // failure before a response came back
  Timeout timeout = Timeout::kNone;
  bool written = false;   // some byte of the request left
  bool answered = false;  // some byte of the answer arrived
  bool keep = false;      // the connection may go back to the pool
  HttpResponse resp;
};

bool gunzip(const std::string& in, std::string* out, qv::Status* st) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    *st = kit::Error("gzip: cannot start decoder");
    return false;
  }
  out->clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(chunk, sizeof chunk - z.avail_out);
    if (out->size() > kMaxBodyBytes) {
      out->resize(kMaxBodyBytes);
      *st = kit::Error("http: response body too large");
      break;
    }
    if (rc == Z_STREAM_END) {
      // Several gzip members one after another form one body.
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      *st = kit::Error("unexpected EOF");
      break;
    }
    if (rc != Z_OK) {
      *st = kit::Error(std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
      break;
    }
  }
  inflateEnd(&z);
  return st->ok();
}

class logTransport {
 public:
  // tls may be null: the context is then made at the first TLS handshake.
  logTransport(Settings s, std::shared_ptr<ssl::context> tls)
      : settings_(std::move(s)), tls_(std::move(tls)) {
    // Idle connections are closed once they pass the idle limit, checked
    // a few times per limit, even when no request comes to notice them.
    auto period = std::clamp<std::chrono::nanoseconds>(settings_.limits.idle_conn / 4, 5ms, 15s);
    reaper_ = kit::Task::Start("xnet-idle", [this, period] {
      while (!stop_.WaitFor(period)) closeExpired();
    });
  }
  ~logTransport() {
    stop_.Fire();
    reaper_.Join();
    CloseIdleConnections();
  }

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

  void CloseIdleConnections() {
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> gone;
    {
      kit::MutexLock l(mu_);
      gone.swap(idle_);
    }
  }

 private:
  std::unique_ptr<Connection> takeIdle(const std::string& key);
  void putIdle(const std::string& key, std::unique_ptr<Connection> c);
  qv::Result<std::unique_ptr<Connection>> connect(const Target& t, const Path& p,
                                                  Clock::time_point deadline);
  qv::Status handshake(Connection& c, const std::string& host, Clock::time_point deadline,
                       bool inner);
  qv::Status tunnel(Connection& c, const Target& t, const proxy::Url& px,
                    Clock::time_point deadline);
  template <class S>
  void exchange(Connection& c, S& s, const std::string& wire, bool head, bool gzip_asked,
                Clock::time_point deadline, Exchange* ex);

  void closeExpired() {
    std::vector<std::unique_ptr<Connection>> dead;
    {
      kit::MutexLock l(mu_);
      auto now = Clock::now();
      for (auto& [k, list] : idle_) {
        for (auto& c : list) {
          if (now - c->idle_since >= settings_.limits.idle_conn) dead.push_back(std::move(c));
        }
        list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
      }
    }
  }

  // The TLS context, made on first use unless given at construction; never
  // replaced once set, so the reference stays valid for the transport's life.
  ssl::context& tls() {
    kit::MutexLock l(tls_mu_);
    if (!tls_) {
      qv::Status st;
      tls_ = makeTlsContext(settings_.tls, &st);
    }
    return *tls_;
  }

  const Settings settings_;
  kit::Mutex tls_mu_;
  std::shared_ptr<ssl::context> tls_ GUARDED_BY(tls_mu_);
  kit::Mutex mu_;
  // Idle connections by scheme|host:port|proxy, most recently used last.
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle_ GUARDED_BY(mu_);
  kit::Signal stop_;  // ends the reaper
  kit::Task reaper_;
};

std::unique_ptr<Connection> logTransport::takeIdle(const std::string& key) {
  std::vector<std::unique_ptr<Connection>> dead;
  std::unique_ptr<Connection> found;
  {
    kit::MutexLock l(mu_);
    auto now = Clock::now();
    auto it = idle_.find(key);
    while (it != idle_.end() && !it->second.empty()) {
      std::unique_ptr<Connection> c = std::move(it->second.back());
      it->second.pop_back();
      if (now - c->idle_since < settings_.limits.idle_conn && c->LooksAlive()) {
        found = std::move(c);
        break;
      }
      dead.push_back(std::move(c));
    }
    // Drop expired connections of other destinations on the way.
    for (auto& [k, list] : idle_) {
      for (auto& c : list) {
        if (c && now - c->idle_since >= settings_.limits.idle_conn) dead.push_back(std::move(c));
      }
      list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
    }
  }
  return found;
}

void logTransport::putIdle(const std::string& key, std::unique_ptr<Connection> c) {
  std::unique_ptr<Connection> extra;
  c->idle_since = Clock::now();
  kit::MutexLock l(mu_);
  auto& list = idle_[key];
  list.push_back(std::move(c));
  if (list.size() > kMaxIdlePerHost) {
    extra = std::move(list.front());
    list.erase(list.begin());
  }
}

qv::Status logTransport::handshake(Connection& c, const std::string& host,
                                   Clock::time_point deadline, bool inner) {
  SSL* ssl;
  if (inner) {
    c.tls2 = std::make_unique<Tls2>(*c.tls1, tls());
    ssl = c.tls2->native_handle();
  } else {
    c.tls1 = std::make_unique<Tls1>(c.sock, tls());
    ssl = c.tls1->native_handle();
  }
  bool ip = isIP(host);
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!settings_.tls.skip_verify) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set1_host(ssl, host.c_str());
    }
  }
  boost::system::error_code ec;
  auto limit = earlier(deadline, settings_.limits.tls_handshake);
  bool done = runUntil(c, limit, &ec, [&](auto h) {
    if (inner) {
      c.tls2->async_handshake(ssl::stream_base::client, std::move(h));
    } else {
      c.tls1->async_handshake(ssl::stream_base::client, std::move(h));
    }
  });
  if (!done) return kit::Error("http: TLS handshake timeout");
  if (ec) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK && !settings_.tls.skip_verify) {
      return kit::Error(std::string("tls: failed to verify certificate: x509: ") +
                        X509_verify_cert_error_string(vr));
    }
    return kit::Error("tls: handshake failed: " + ec.message());
  }
  return {};
}

qv::Status logTransport::tunnel(Connection& c, const Target& t, const proxy::Url& px,
                                Clock::time_point deadline) {
  std::string wire = "CONNECT " + t.hostport + " HTTP/1.1\r\nHost: " + t.hostport + "\r\n";
  if (px.has_user) wire += "Proxy-Authorization: " + basicAuth(px) + "\r\n";
  wire += "\r\n";
  auto limit = earlier(deadline, settings_.limits.response_header);
  http::response_parser<http::empty_body> p;
  p.skip(true);
  boost::system::error_code ec;
  bool done = c.visit([&](auto& s) {
    bool ok = runUntil(c, limit, &ec,
                       [&](auto h) { asio::async_write(s, asio::buffer(wire), std::move(h)); });
    if (!ok || ec) return ok;
    return runUntil(c, limit, &ec,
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

qv::Result<std::unique_ptr<Connection>> logTransport::connect(const Target& t, const Path& p,
                                                              Clock::time_point deadline) {
  proxy::Context ctx{deadline};
  qv::Result<proxy::Conn> dialed = kit::Error("no route");
  std::string proxy_host;
  if (p.kind == Route::kDialer) {
    // Reaching the proxy and the SOCKS exchange together get the dial limit:
    // a proxy that accepts and never answers fails the dial with an error
    // that names the handshake, long before the request's overall limit.
    proxy::Context dial_ctx{earlier(deadline, settings_.limits.dial)};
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
  auto c = std::make_unique<Connection>();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(dialed->fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  c->sock.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), dialed->fd(),
                 ec);
  if (ec) return kit::Error("adopt connection: " + ec.message());
  dialed->Release();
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

template <class S>
void logTransport::exchange(Connection& c, S& s, const std::string& wire, bool head,
                            bool gzip_asked, Clock::time_point deadline, Exchange* ex) {
  boost::system::error_code ec;
  size_t sent = 0;
  bool wrote = runUntil(
      c, deadline, &ec, [&](auto h) { asio::async_write(s, asio::buffer(wire), std::move(h)); },
      &sent);
  // A write abandoned at the deadline may have sent part of the request.
  ex->written = sent > 0 || !wrote;
  if (!wrote) {
    ex->timeout = Timeout::kOverall;
    return;
  }
  if (ec) {
    ex->status = kit::Error("write: " + ec.message());
    return;
  }
  auto header_deadline = earlier(deadline, settings_.limits.response_header);
  std::optional<http::response_parser<http::string_body>> p;
  for (int informational = 0;; ++informational) {
    p.emplace();
    p->header_limit(kMaxHeaderBytes);
    p->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (head) p->skip(true);
    bool done = runUntil(c, header_deadline, &ec,
                         [&](auto h) { http::async_read_header(s, c.buf, *p, std::move(h)); });
    if (!done) {
      ex->answered = p->got_some();
      ex->timeout = Clock::now() >= deadline ? Timeout::kOverall : Timeout::kPhase;
      if (ex->timeout == Timeout::kPhase)
        ex->status = kit::Error("http: timeout awaiting response headers");
      return;
    }
    if (ec) {
      ex->answered = p->got_some();
      if (ec == http::error::end_of_stream) {
        ex->status = kit::Error("EOF");
      } else if (ec == http::error::partial_message) {
        ex->status = kit::Error("unexpected EOF");
      } else {
        ex->status = kit::Error("read: " + ec.message());
      }
      return;
    }
    ex->answered = true;
    int code = p->get().result_int();
    // The connection now speaks another protocol: it can carry no answer
    // and no later request.
    if (code == 101) {
      ex->status = kit::Error("http: unexpected 101 Switching Protocols answer");
      return;
    }
    if (code < 100 || code >= 200) break;
    // Informational (100 Continue, 103 Early Hints): the answer follows. A
    // peer that sends nothing else is not waited for without end.
    if (informational + 1 >= kMaxInformational) {
      ex->status = kit::Error("http: too many 1xx informational answers");
      return;
    }
  }
  auto& msg = p->get();
  HttpResponse& r = ex->resp;
  r.status_code = msg.result_int();
  r.status = std::to_string(r.status_code);
  if (!msg.reason().empty()) r.status += " " + std::string(msg.reason());
  for (const auto& f : msg)
    r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (auto cl = p->content_length()) r.content_length = static_cast<int64_t>(*cl);
  if (r.status_code == 204 || r.status_code == 304) r.content_length = 0;
  if (head && !msg[http::field::content_length].empty()) {
    r.content_length =
        std::strtoll(std::string(msg[http::field::content_length]).c_str(), nullptr, 10);
  }
  bool body_ok = true;
  while (!p->is_done()) {
    if (!runUntil(c, deadline, &ec,
                  [&](auto h) { http::async_read_some(s, c.buf, *p, std::move(h)); })) {
      ex->timeout = Timeout::kOverall;
      r.body_status = kit::Error(
          "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
      body_ok = false;
      break;
    }
    if (ec) {
      bool eof = ec == http::error::partial_message || ec == http::error::end_of_stream ||
                 ec == asio::error::eof || ec == ssl::error::stream_truncated;
      r.body_status = kit::Error(eof ? "unexpected EOF" : "read: " + ec.message());
      body_ok = false;
      break;
    }
    if (p->get().body().size() > kMaxBodyBytes) {
      r.body_status = kit::Error("http: response body too large");
      body_ok = false;
      break;
    }
  }
  r.body = std::move(p->get().body());
  if (r.body.size() > kMaxBodyBytes) r.body.resize(kMaxBodyBytes);
  ex->keep = body_ok && p->is_done() && p->keep_alive() && c.buf.size() == 0;
  if (gzip_asked && equalFold(r.Get("Content-Encoding"), "gzip") && !head && !r.body.empty()) {
    std::string plain;
    qv::Status st;
    gunzip(r.body, &plain, &st);
    r.body = std::move(plain);
    if (r.body_status.ok() && !st.ok()) r.body_status = st;
    r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                   [](const Header& h) {
                                     return equalFold(h.name, "Content-Encoding") ||
                                            equalFold(h.name, "Content-Length");
                                   }),
                    r.headers.end());
    r.content_length = -1;
  }
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

std::string failText(const HttpRequest& req, const proxy::Url& u, const std::string& why) {
  return opName(req.method.empty() ? "GET" : req.method) + " \"" + u.Redacted() + "\": " + why;
}

// Everything about a request that can be judged before sending it: the URL
// parses, has the scheme http or https and a host; the method is a token;
// header names and values hold no line breaks. Fills *out with the URL.
qv::Status checkRequest(const HttpRequest& req, proxy::Url* out) {
  auto parsed = proxy::ParseUrl(req.url);
  if (!parsed.ok()) return parsed.status();
  *out = *parsed;
  const proxy::Url& u = *out;
  auto fail = [&](const std::string& why) { return kit::Error(failText(req, u, why)); };
  if (u.scheme != "http" && u.scheme != "https") {
    return fail("unsupported protocol scheme \"" + u.scheme + "\"");
  }
  if (u.host.empty() || u.Hostname().empty()) return fail("http: no Host in request URL");
  std::string method = req.method.empty() ? "GET" : req.method;
  for (char ch : method) {
    if (!std::isalpha(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') {
      return fail("invalid method \"" + method + "\"");
    }
  }
  for (const auto& h : req.headers) {
    if (h.name.empty() || !validHeaderText(h.name) || h.name.find(':') != std::string::npos) {
      return fail("invalid header field name \"" + h.name + "\"");
    }
    if (!validHeaderText(h.value)) return fail("invalid header field value for \"" + h.name + "\"");
  }
  return {};
}

qv::Result<HttpResponse> logTransport::RoundTrip(const HttpRequest& req) {
  const auto start = Clock::now();
  proxy::Url u;
  if (auto st = checkRequest(req, &u); !st.ok()) return st;
  auto fail = [&](const std::string& why) { return kit::Error(failText(req, u, why)); };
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

  // The request as it goes on the wire.
  bool absolute = path->kind == Route::kHttpProxy && t.scheme == "http";
  std::string wire = method + " ";
  if (absolute) {
    wire += u.scheme + "://" + u.host + uri;
  } else {
    wire += uri;
  }
  wire += " HTTP/1.1\r\n";
  bool has_host = false, has_ae = false, has_range = false, has_pa = false, close = false;
  for (const auto& h : req.headers) {
    if (equalFold(h.name, "Host")) has_host = true;
  }
  if (!has_host) wire += "Host: " + u.host + "\r\n";
  for (const auto& h : req.headers) {
    if (equalFold(h.name, "Content-Length") || equalFold(h.name, "Transfer-Encoding")) continue;
    if (equalFold(h.name, "Accept-Encoding")) has_ae = true;
    if (equalFold(h.name, "Range")) has_range = true;
    if (equalFold(h.name, "Proxy-Authorization")) has_pa = true;
    if (equalFold(h.name, "Connection") && equalFold(h.value, "close")) close = true;
    wire += h.name + ": " + h.value + "\r\n";
  }
  if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    wire += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  if (absolute && path->http_proxy->has_user && !has_pa) {
    wire += "Proxy-Authorization: " + basicAuth(*path->http_proxy) + "\r\n";
  }
  const bool head = method == "HEAD";
  const bool gzip_asked = !has_ae && !has_range && !head;
  if (gzip_asked) wire += "Accept-Encoding: gzip\r\n";
  wire += "\r\n";
  wire += req.body;

  const std::string key = t.scheme + "|" + t.hostport + "|" + path->key;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Connection> c = attempt == 0 ? takeIdle(key) : nullptr;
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
    Exchange ex;
    c->visit([&](auto& s) { exchange(*c, s, wire, head, gzip_asked, deadline, &ex); });
    if (ex.timeout == Timeout::kOverall) {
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
      if (reused && repeatable && !ex.answered && attempt == 0 && ex.timeout == Timeout::kNone)
        continue;
      return fail(ex.status.message());
    }
    if (ex.keep && !close) {
      putIdle(key, std::move(c));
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
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

qv::Result<HttpResponse> Send(const HttpRequest& req) { return current()->RoundTrip(req); }

qv::Status CheckRequest(const HttpRequest& req) {
  proxy::Url u;
  return checkRequest(req, &u);
}

void CloseIdleConnections() { current()->CloseIdleConnections(); }

namespace internal {

qv::Status Install(const Settings& s) {
  // Roots of our own are loaded now, so that a bundle without a certificate
  // fails the set-up; the operating system's wait for the first handshake.
  std::shared_ptr<ssl::context> ctx;
  if (s.tls.custom_roots) {
    qv::Status st;
    ctx = makeTlsContext(s.tls, &st);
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

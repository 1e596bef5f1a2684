// Network set-up beyond the HTTP client itself: the process-wide settings,
// the dial function every outgoing connection goes through, the direct
// dialer with time-outs, the embedded CA roots, and the seams tests use
// (shortened limits, an environment lookup, a root bundle of their own).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/kit/status.h"
#include "xnet/http.h"
#include "xnet/proxy/conn.h"
#include "xnet/proxy/proxy.h"

namespace qv::xnet {

using namespace std::chrono_literals;

// Time limits of the transport. The defaults are the agent's fixed values.
struct Limits {
  std::chrono::nanoseconds dial = 30s;             // TCP connect; keep-alive is 3/4 of it
  std::chrono::nanoseconds tls_handshake = 15s;    // per TLS handshake
  std::chrono::nanoseconds response_header = 30s;  // request written -> answer headers read
  std::chrono::nanoseconds idle_conn = 180s;       // pooled connection unused this long is closed
};
inline constexpr std::chrono::seconds kClientTimeout{60};
// Largest answer body kept, before and after gzip decoding; larger answers
// fail with body_status "http: response body too large".
inline constexpr size_t kMaxBodyBytes = 8u << 20;
// Largest answer head (status line and fields up to the blank line); a
// larger one fails the request with "http: answer header larger than 64 KiB".
inline constexpr size_t kMaxAnswerHeaderBytes = 64u << 10;
// Most bytes of an answer held unparsed at once: a head, or a chunk's size
// line or a trailer, with what was read after it. A chunk line or trailer
// that does not end within it fails with body_status "http: answer chunk
// line or trailer longer than 128 KiB", instead of being gathered in memory
// until the overall time limit.
inline constexpr size_t kMaxReadAheadBytes = 2 * kMaxAnswerHeaderBytes;
// Largest bundle of the operating system's roots read (SSL_CERT_FILE moves
// it); real ones are a few hundred KiB. A larger file, or one that is no
// regular file (a FIFO, a device), costs a WARN line naming it and is not
// used; the certificate directory still is.
inline constexpr size_t kMaxRootsFileBytes = 8u << 20;
// Idle connections kept per destination.
inline constexpr size_t kMaxIdlePerHost = 2;

// The process-wide read/write time-out: 0, so connections get no deadline.
std::chrono::nanoseconds ReadWriteTimeout();

// Connects over TCP with dial_timeout as the connect limit and keep-alive of
// three quarters of it. On failure logs at DEBUG
// "Dial(<ctx given>, <network>, <address>, <dial timeout>, <rw timeout>) failed: <error>".
qv::Result<proxy::Conn> Dial(const proxy::Context* ctx, std::string_view network,
                             std::string_view address, std::chrono::nanoseconds dial_timeout,
                             std::chrono::nanoseconds rw_timeout);

// The direct dialer installed by NetSetup: Dial without a context of its own
// (the caller's deadline still bounds it), dialTimeout as connect limit.
class timeoutCapableDialer : public proxy::Dialer {
 public:
  explicit timeoutCapableDialer(std::chrono::nanoseconds dialTimeout) : dialTimeout_(dialTimeout) {}
  qv::Result<proxy::Conn> DialContext(const proxy::Context* ctx, std::string_view network,
                                      std::string_view address) override;
  std::chrono::nanoseconds dialTimeout() const { return dialTimeout_; }

 private:
  std::chrono::nanoseconds dialTimeout_;
};

// Seams of NetSetup. Defaults are the agent's values and the real environment.
struct NetOptions {
  Limits limits;
  proxy::Getenv getenv = proxy::OsGetenv;
  // Root bundle used for override-os-certs; empty means the embedded one.
  std::string roots_pem;
  // Whether the transport closes its idle connections on a task of its own.
  // Without it the caller runs ReapIdleConnections() every
  // IdleCheckPeriod(), from a task that is there anyway.
  bool idle_reaper_task = true;
};
qv::Status NetSetupWith(std::string_view proxy_uri, bool override_os_certs, bool skip_certs,
                        const NetOptions& options);

// Trusts only the certificates of pem from now on. "invalid PEM" when not a
// single certificate loads. loadCaRootCerts() does this once per process
// with the embedded roots and stops the process on "invalid PEM".
qv::Status UseRootsFromPem(std::string_view pem);
void loadCaRootCerts();
// The embedded roots: every CERTIFICATE block of the bundle built in.
std::string_view EmbeddedRootsPem();

// A transport apart from the process-wide one, for a client whose servers
// are trusted through a CA bundle of their own: the process-wide route
// (proxy or direct) and limits as they are now, but only the certificates
// of roots_pem as roots. Its idle connections close with it. "invalid PEM"
// when not a single certificate loads.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual qv::Result<HttpResponse> Send(const HttpRequest& req) = 0;
};
qv::Result<std::shared_ptr<Transport>> NewTransportTrusting(std::string_view roots_pem);

// How the current transport reaches a URL: directly, through an HTTP(S)
// proxy (proxy holds its URL with the password masked), or through a dialer
// (SOCKS5 or a per-host choice; dialer is set).
struct Route {
  enum Kind { kDirect, kHttpProxy, kDialer };
  Kind kind = kDirect;
  std::string proxy;
  std::shared_ptr<proxy::Dialer> dialer;
};
qv::Result<Route> RouteFor(std::string_view url);

// Closes every pooled idle connection (tests; also done by NetSetup).
void CloseIdleConnections();
// Closes the pooled connections unused for the idle limit or longer.
void ReapIdleConnections();
// How often idle connections are looked at: a quarter of the idle limit,
// at most 15 s, so one closes at most that long after its limit.
std::chrono::nanoseconds IdleCheckPeriod();

}  // namespace qv::xnet

/*
 * Small loopback servers for tests, speaking HTTP, HTTPS or raw TCP on a port picked by the
 * kernel. One task accepts connections and starts a further task for each; that task runs the
 * server's serve function and then closes the socket. For HTTP, it reads a request, records it,
 * calls the handler and writes back the returned bytes, until one side ends the connection.
 * Handler and recorded requests are shared between connections under a mutex. Destroying a server
 * stops accepting, shuts down open sockets and joins the tasks before anything they use is freed.
 */
#include "testing/http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "core/kit/mutex.h"
#include "core/kit/task.h"

namespace qv::testing {
namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The throw-away key and certificate, made once per process.
struct Identity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
};

// Built on first use; the language makes concurrent first calls wait for one builder. The object
// is never deleted, so tasks may use it until the process ends. If building throws, the next call
// tries again.
const Identity& identity() {
  static Identity* id = [] {
    auto* out = new Identity;
    out->key = EVP_EC_gen("P-256");
    if (!out->key) throw std::runtime_error("test server: key generation failed");
    X509* x = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that allows the
    // extensions added below.
    X509_set_version(x, 2);
    // The issuer name is the same in every process, so the pid makes the serial differ between
    // processes running at the same time.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(::getpid()) + 1000);
    // Starting an hour in the past keeps the certificate valid for a clock that runs somewhat
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, out->key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name: the certificate is self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here still has to be freed.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers the fields and extensions set above, so signing must come after them.
    X509_sign(x, out->key, EVP_sha256());
    out->cert = x;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    // data points into the BIO's own memory; the text has to be copied before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    out->pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }();
  return *id;
}

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so parallel tests do not collide. getsockname below
  // reads the choice back into the same struct.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts connections and runs serve(fd, index) for each on its own task.
class Listener {
 public:
  explicit Listener(std::function<void(int, int)> serve) : serve_(std::move(serve)) {
    // A client that goes away mid-write must not kill the test process.
    static std::once_flag once;
    // Plain sends also pass MSG_NOSIGNAL, but SSL_write gives no such choice, so the signal is
    // ignored for the whole process.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
    fd_ = listenLoopback(&port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("test server: pipe");
    // Started last, since the loop uses the socket, the pipe and members declared after accept_.
    accept_ = kit::Task::Start("test-accept", [this] { acceptLoop(); });
  }

  // The order matters. The byte in the pipe ends the accept loop, and joining it guarantees that
  // no connection is added afterwards. Shutting the sockets down then wakes tasks blocked in a
  // read or write, so that they can be joined. The descriptors are closed once nothing uses them.
  ~Listener() {
    (void)!::write(wake_[1], "x", 1);
    accept_.Join();
    {
      kit::MutexLock l(mu_);
      stopping_ = true;
      // Shut down but not closed: each descriptor is closed by its own task.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    // The tasks are moved out and joined without the lock, because a finishing connection takes
    // the same mutex to remove its descriptor and would otherwise never end.
    std::vector<kit::Task> tasks;
    {
      kit::MutexLock l(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.Join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return port_; }
  int accepted() {
    kit::MutexLock l(mu_);
    return accepted_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The byte is never read; any event on the pipe ends the loop, even if a connection is
      // waiting too.
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      kit::MutexLock l(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      // Connections are numbered from 1 in the order they are accepted.
      int index = ++accepted_;
      open_.push_back(c);
      tasks_.push_back(kit::Task::Start("test-conn", [this, c, index] {
        serve_(c, index);
        {
          // The descriptor leaves open_ before it is closed. In the other order the kernel could
          // reuse the number, and the destructor would shut down a socket that belongs to someone
          // else.
          kit::MutexLock l2(mu_);
          open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
        }
        ::close(c);
      }));
    }
  }

  std::function<void(int, int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  kit::Task accept_;
  kit::Mutex mu_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int accepted_ GUARDED_BY(mu_) = 0;
  // Descriptors still being served; the destructor shuts these down.
  std::vector<int> open_ GUARDED_BY(mu_);
  // Grows by one for each connection; finished tasks stay here until the destructor joins them.
  std::vector<kit::Task> tasks_ GUARDED_BY(mu_);
};

// Byte stream over a plain or TLS socket.
class Stream {
 public:
  // Borrows both arguments and frees neither. A null ssl selects the plain socket.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Returns a positive count or -1; end of stream and errors look the same to the caller.
  long Read(char* buf, size_t n) {
    if (ssl_) {
      int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? r : -1;
    }
    for (;;) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? r : -1;
    }
  }
  // Repeats until all bytes are out, since one call may take just part of them.
  bool Write(std::string_view d) {
    while (!d.empty()) {
      long w;
      if (ssl_) {
        w = SSL_write(ssl_, d.data(), static_cast<int>(d.size()));
      } else {
        w = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      d.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request from s (buffered bytes in buf); false at end of stream.
bool readRequest(Stream& s, std::string& buf, ReceivedRequest* req) {
  // May fetch more than the current request needs. The surplus stays in buf, which the caller
  // passes in again for the next request.
  auto fill = [&]() {
    char tmp[16384];
    long n = s.Read(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The target lies between the first and the last space. In "GET /a HTTP/1.1" these are at 3 and
  // 6, so it starts at 4 and is 6 - 3 - 1 = 2 characters long. With fewer than two spaces the
  // request is refused.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req->method = first.substr(0, sp1);
  req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  req->version = first.substr(sp2 + 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      // Names are stored in lower case, which ReceivedRequest::Header relies on.
      req->headers.emplace_back(lower(line.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  // Chunked encoding takes precedence over a Content-Length. With neither, the body stays empty.
  if (lower(req->Header("transfer-encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      size_t le;
      while ((le = buf.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      // strtoul stops at the first character that is not a hex digit, so an extension after the
      // size is ignored. For "5\r\nhello\r\n" n is 5, and 7 bytes are awaited to cover the chunk's
      // closing line break.
      size_t n = std::strtoul(buf.substr(0, le).c_str(), nullptr, 16);
      buf.erase(0, le + 2);
      while (buf.size() < n + 2) {
        if (!fill()) return false;
      }
      req->body += buf.substr(0, n);
      buf.erase(0, n + 2);
      // Leaves the loop after the line break behind the zero chunk has been removed too, so that
      // it does not end up in front of the next request.
      if (n == 0) break;
    }
  } else if (std::string cl = req->Header("content-length"); !cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    while (buf.size() < n) {
      if (!fill()) return false;
    }
    req->body = buf.substr(0, n);
    buf.erase(0, n);
  }
  return true;
}

// Looks at the head alone, so the same words in a body do not count. The leading line break ties
// the match to the start of a header line.
bool asksClose(std::string_view response) {
  size_t end = response.find("\r\n\r\n");
  std::string head = lower(response.substr(0, end));
  return head.find("\r\nconnection: close") != std::string::npos;
}

}  // namespace

// Gives the first match. A missing header and an empty one both return an empty string.
std::string ReceivedRequest::Header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == n) return v;
  }
  return "";
}

struct HttpTestServer::Impl {
  // tls and ctx are set before the listener starts and do not change while it runs, so connections
  // read them without the lock.
  bool tls = false;
  SSL_CTX* ctx = nullptr;
  kit::Mutex mu;
  Handler handler GUARDED_BY(mu);
  std::vector<ReceivedRequest> requests GUARDED_BY(mu);
  std::unique_ptr<Listener> listener;

  // Serves one connection until the stream ends, a write fails, the handler returns nothing or
  // either side asks to close. The socket itself is closed by Listener after this returns.
  void Serve(int fd, int index) {
    SSL* ssl = nullptr;
    if (tls) {
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // A failed handshake records no request, though the connection has already been counted.
      // OpenSSL's error queue belongs to the thread, so it is emptied before leaving.
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    Stream s(fd, ssl);
    // Lives across requests, so bytes read beyond one request are used for the next.
    std::string buf;
    for (;;) {
      ReceivedRequest req;
      req.connection = index;
      if (!readRequest(s, buf, &req)) break;
      Handler h;
      {
        kit::MutexLock l(mu);
        // Recorded before the handler runs, so a client that has its answer will find its request
        // in requests().
        requests.push_back(req);
        // The handler is copied and called without the lock; it may therefore block, or call
        // SetHandler or requests(), without holding up other connections.
        h = handler;
      }
      std::string response = h(req);
      // An empty response drops the connection without an answer, which lets a test play a failing
      // server.
      if (response.empty() || !s.Write(response)) break;
      if (asksClose(response) || lower(req.Header("connection")) == "close") break;
    }
    if (ssl) {
      // Sends the TLS closing alert while the socket is still open. SSL_free does not close a
      // descriptor set through SSL_set_fd.
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }
};

HttpTestServer::HttpTestServer(Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  {
    kit::MutexLock l(impl_->mu);
    impl_->handler = std::move(handler);
  }
  if (tls) {
    const Identity& id = identity();
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references, so freeing it leaves the shared identity intact for
    // other servers.
    SSL_CTX_use_certificate(impl_->ctx, id.cert);
    SSL_CTX_use_PrivateKey(impl_->ctx, id.key);
  }
  Impl* impl = impl_.get();
  // Created last, because a client can connect as soon as it exists. The raw pointer stays valid
  // since the destructor ends the listener before Impl goes away.
  impl_->listener =
      std::make_unique<Listener>([impl](int fd, int index) { impl->Serve(fd, index); });
}

HttpTestServer::~HttpTestServer() {
  // Waits for all connection tasks, which still use ctx; only then may the context be freed.
  impl_->listener.reset();
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

int HttpTestServer::port() const { return impl_->listener->port(); }
bool HttpTestServer::tls() const { return impl_->tls; }

std::string HttpTestServer::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Applies from the next request on, also on connections already open; a call in progress finishes
// with the old handler.
void HttpTestServer::SetHandler(Handler handler) {
  kit::MutexLock l(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  kit::MutexLock l(impl_->mu);
  return impl_->requests;
}

int HttpTestServer::connections_accepted() const { return impl_->listener->accepted(); }

std::string HttpTestServer::CertificatePem() { return identity().pem; }

std::string HttpTestServer::Response(
    int code, std::string_view reason, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  // The length is added after the given headers, so callers should not pass one. Code 200, reason
  // "OK" and body "hi" without headers give "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi".
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

struct TcpTestServer::Impl {
  std::unique_ptr<Listener> listener;
};

TcpTestServer::TcpTestServer(std::function<void(int fd)> fn) : impl_(std::make_unique<Impl>()) {
  // fn runs on its connection's task, possibly several at once. It must leave the descriptor open
  // for Listener to close, and return once the socket is shut down, or the server's destructor
  // waits forever.
  impl_->listener = std::make_unique<Listener>([fn = std::move(fn)](int fd, int) { fn(fd); });
}

TcpTestServer::~TcpTestServer() { impl_->listener.reset(); }

int TcpTestServer::port() const { return impl_->listener->port(); }
int TcpTestServer::connections_accepted() const { return impl_->listener->accepted(); }

// Returns n bytes or an empty string: if the peer closes early, what has arrived is dropped. For n
// = 10, reads of 4 and 6 bytes are joined.
std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  return out;
}

// False means the peer is gone or the send failed, and part of the data may already have been
// sent.
bool WriteAllBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace qv::testing

// An in-process HTTP/1.1 server for tests, listening on 127.0.0.1 on a port
// the system picks. Each connection is served on its own thread and kept
// alive between requests. The handler gets each request and returns the
// whole raw response (status line, headers, body) to write back; returning
// an empty string closes the connection without an answer. A response that
// carries "Connection: close" closes the connection after it is written.
//
// With tls set, the server speaks TLS with a throw-away self-signed
// certificate for 127.0.0.1 and localhost, made once per test process.
//
// Thread-safe: the accessors may be called while requests are served.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;   // as on the request line ("/x?y" or an absolute URL)
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;                                          // raw bytes (after de-chunking)
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // The first value of a header (name in any case), "" if absent.
  std::string Header(std::string_view name) const;
};

class HttpTestServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;

  explicit HttpTestServer(Handler handler, bool tls = false);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing slash.
  std::string url() const;
  bool tls() const;

  // Replaces the handler for requests from now on.
  void SetHandler(Handler handler);

  std::vector<ReceivedRequest> requests() const;
  int connections_accepted() const;

  // The server certificate in PEM form (for tests that trust it).
  static std::string CertificatePem();

  // A complete response with Content-Length, e.g. Response(200, "OK", "{}",
  // {{"Content-Type", "application/json"}}).
  static std::string Response(int code, std::string_view reason, std::string_view body,
                              const std::vector<std::pair<std::string, std::string>>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A bare TCP listener on 127.0.0.1 for scripted peers: every accepted
// connection is handed, on its own thread, to fn, which owns the socket
// (blocking) until it returns; the server then closes it. Destruction shuts
// every open connection down and joins the threads.
class TcpTestServer {
 public:
  explicit TcpTestServer(std::function<void(int fd)> fn);
  ~TcpTestServer();
  TcpTestServer(const TcpTestServer&) = delete;
  TcpTestServer& operator=(const TcpTestServer&) = delete;

  int port() const;
  int connections_accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Blocking helpers for scripted peers: read exactly n bytes ("" on EOF or
// error before n) and write all bytes (false on error).
std::string ReadExactly(int fd, size_t n);
bool WriteAllBytes(int fd, std::string_view data);

}  // namespace qv::testing

#include "xnet/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "core/kit/sys.h"
#include "log/log.h"
#include "xnet/net.h"
#include "xnet/proxy/proxy.h"

namespace qv::xnet::internal {
namespace {

// The operating system's root bundle (SSL_CERT_FILE moves it) is read here,
// not by OpenSSL: OpenSSL opened a FIFO blocking and read a device such as
// /dev/zero for ever, while every TLS handshake of the process waited on
// the context. Only a regular file of at most kMaxRootsFileBytes (net.h) is
// taken.

// The bundle's bytes, nullopt when there is no such file, or why it cannot
// be used.
Result<std::optional<std::string>> readRootsFile(const std::string& path) {
  using Bytes = std::optional<std::string>;
  kit::UniqueFd fd(kit::RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return Bytes();
    return kit::ErrnoError("open", errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return kit::ErrnoError("stat", errno);
  if (!S_ISREG(st.st_mode)) return kit::Error("not a regular file");
  const std::string too_large = "larger than " + std::to_string(kMaxRootsFileBytes >> 20) + " MiB";
  if (static_cast<uint64_t>(st.st_size) > kMaxRootsFileBytes) return kit::Error(too_large);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = kit::RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n < 0) return kit::ErrnoError("read", errno);
    if (n == 0) return Bytes(std::move(bytes));
    if (bytes.size() + static_cast<size_t>(n) > kMaxRootsFileBytes) {
      return kit::Error(too_large);  // it grew while being read
    }
    bytes.append(buf, static_cast<size_t>(n));
  }
}

// The operating system's roots: the default bundle file and the default
// hashed directory, as OpenSSL's default paths would give them.
void useOsRoots(SSL_CTX* ctx) {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  const std::string path = env != nullptr ? env : X509_get_default_cert_file();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  auto bytes = readRootsFile(path);
  if (!bytes.ok()) {
    log::Warnf("TLS roots file %s: %s; not used", path, bytes.status());
  } else if (bytes->has_value()) {
    const std::string& pem = **bytes;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Certificates and revocation lists alike, as a bundle file may hold.
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
      if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    BIO_free(bio);
  }
  // The directory is looked up by subject hash at each verification;
  // SSL_CERT_DIR moves it.
  X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (dir != nullptr) X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
}

}  // namespace

std::shared_ptr<ssl::context> MakeTlsContext(const TlsConfig& t, Status* st) {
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
    useOsRoots(ctx->native_handle());
  }
  ctx->set_verify_mode(t.skip_verify ? ssl::verify_none : ssl::verify_peer);
  return ctx;
}

Status Handshake(Connection& c, ssl::context& ctx, const std::string& host, bool skip_verify,
                 Clock::time_point deadline, std::chrono::nanoseconds limit, bool inner) {
  SSL* ssl;
  if (inner) {
    c.tls2 = std::make_unique<Tls2>(*c.tls1, ctx);
    ssl = c.tls2->native_handle();
  } else {
    c.tls1 = std::make_unique<Tls1>(c.sock, ctx);
    ssl = c.tls1->native_handle();
  }
  proxy::IP addr;
  const bool ip = proxy::ParseIP(host, &addr);
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!skip_verify) {
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set1_host(ssl, host.c_str());
    }
  }
  boost::system::error_code ec;
  bool done = RunUntil(c, Earlier(deadline, limit), &ec, [&](auto h) {
    if (inner) {
      c.tls2->async_handshake(ssl::stream_base::client, std::move(h));
    } else {
      c.tls1->async_handshake(ssl::stream_base::client, std::move(h));
    }
  });
  if (!done) return kit::Error("http: TLS handshake timeout");
  if (ec) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK && !skip_verify) {
      return kit::Error(std::string("tls: failed to verify certificate: x509: ") +
                        X509_verify_cert_error_string(vr));
    }
    return kit::Error("tls: handshake failed: " + ec.message());
  }
  return {};
}

}  // namespace qv::xnet::internal

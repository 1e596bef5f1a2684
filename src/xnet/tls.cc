#include "xnet/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "xnet/proxy/proxy.h"

namespace qv::xnet::internal {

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
    SSL_CTX_set_default_verify_paths(ctx->native_handle());
    ERR_clear_error();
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

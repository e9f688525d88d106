#include "mux/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace corvanta::mux {

namespace {

// In the server's order of preference.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The resolver outlives the context: both are held by the listener.
int pick_certificate(SSL* ssl, void* arg) {
  auto* resolver = static_cast<DynamicCertResolver*>(arg);
  auto key = resolver->resolve();
  if (!key) return 0;
  return SSL_use_cert_and_key(ssl, key->leaf(), key->key(),
                              reinterpret_cast<STACK_OF(X509)*>(key->chain()), 1) == 1
             ? 1
             : 0;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  static const unsigned char ours[] = "\x02h2\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

std::string last_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(
    std::shared_ptr<DynamicCertResolver> resolver) {
  namespace ssl = boost::asio::ssl;
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return err(std::string("TLS protocol versions: ") + e.what());
  }
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
    return err("TLS protocol versions: " + last_error_text());
  // TLS 1.2: forward-secret key exchange and AEAD ciphers only, an ECDSA and
  // an RSA form of each, since a CA may issue either key. TLS 1.3 suites are
  // all of that kind already and keep OpenSSL's list.
  if (SSL_CTX_set_cipher_list(raw, kTls12Suites) != 1)
    return err("TLS 1.2 cipher suites: " + last_error_text());
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_cert_cb(raw, pick_certificate, resolver.get());
  SSL_CTX_set_alpn_select_cb(raw, select_alpn, nullptr);
  // Keep the resolver alive as long as the context.
  auto holder = std::shared_ptr<ssl::context>(ctx.get(), [ctx, resolver](ssl::context*) {});
  return holder;
}

}  // namespace corvanta::mux

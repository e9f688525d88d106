// The listener's TLS suites, asked by clients that offer one suite each: TLS
// 1.2 completes only with ECDHE and an AEAD cipher, in the ECDSA form for an
// EC certificate and the RSA form for an RSA one; TLS 1.3 completes with
// either certificate; TLS 1.1 is refused.
#include <utility>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "net/mux_test_support.hpp"

namespace corvanta::mux {
namespace {

using test::CertKey;
using test::TestServer;

// A handshake from a client that offers only `version` and only `suite` (an
// OpenSSL cipher name; a TLS 1.3 suite name for TLS 1.3). The client's own
// security floor is lowered so that a refusal is the server's. Once agreed,
// one request goes over it.
test::TlsProbe offer(std::uint16_t port, int version, const std::string& suite) {
  return test::tls_probe(port, "suites.test", "http/1.1", true, [&](SSL_CTX* ctx) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    const int set = version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx, suite.c_str())
                                              : SSL_CTX_set_cipher_list(ctx, suite.c_str());
    EXPECT_EQ(set, 1) << "the client cannot offer " << suite;
  });
}

struct SuiteCase {
  CertKey cert;
  int version;
  const char* suite;
  bool accepted;
};

const char* cert_name(CertKey k) { return k == CertKey::Rsa2048 ? "RSA certificate" : "EC certificate"; }

TEST(MuxTlsSuites, Tls12OnlyForwardSecretAeadForBothCertificateKinds) {
  const SuiteCase cases[] = {
      // RSA key exchange, CBC, SHA-1 MACs.
      {CertKey::Rsa2048, TLS1_2_VERSION, "AES128-SHA", false},
      {CertKey::Rsa2048, TLS1_2_VERSION, "AES256-SHA", false},
      {CertKey::Rsa2048, TLS1_2_VERSION, "AES128-GCM-SHA256", false},
      {CertKey::Rsa2048, TLS1_2_VERSION, "AES256-GCM-SHA384", false},
      {CertKey::Rsa2048, TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", false},
      {CertKey::Rsa2048, TLS1_2_VERSION, "ECDHE-RSA-AES256-SHA384", false},
      {CertKey::Rsa2048, TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", false},
      {CertKey::EcP256, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {CertKey::EcP256, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA", false},
      {CertKey::EcP256, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", false},
      // ECDHE with AES-GCM or ChaCha20-Poly1305, in the certificate's form.
      {CertKey::EcP256, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {CertKey::EcP256, TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {CertKey::EcP256, TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {CertKey::Rsa2048, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
      {CertKey::Rsa2048, TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", true},
      {CertKey::Rsa2048, TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
      // TLS 1.3 as it was; TLS 1.1 refused.
      {CertKey::EcP256, TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {CertKey::Rsa2048, TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
      {CertKey::Rsa2048, TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", true},
      {CertKey::EcP256, TLS1_1_VERSION, "ECDHE-ECDSA-AES128-SHA", false},
      {CertKey::Rsa2048, TLS1_1_VERSION, "ECDHE-RSA-AES128-SHA", false},
  };
  auto serve_with = [](CertKey kind) {
    auto cert = test::make_cert("suites.test", kind);
    auto certs = std::make_shared<DynamicCertResolver>();
    EXPECT_TRUE(certs->load_certified_key(cert.cert_pem, cert.key_pem).ok());
    return std::make_unique<TestServer>(
        [](Request) -> boost::asio::awaitable<Response> { co_return Response::text(200, "ok"); },
        MuxOptions{}, certs);
  };
  auto ec_server = serve_with(CertKey::EcP256);
  auto rsa_server = serve_with(CertKey::Rsa2048);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.suite) + " with an " + cert_name(c.cert));
    const auto& server = c.cert == CertKey::Rsa2048 ? rsa_server : ec_server;
    auto h = offer(server->port(), c.version, c.suite);
    EXPECT_EQ(h.handshake_ok, c.accepted);
    if (!c.accepted || !h.handshake_ok) continue;
    EXPECT_EQ(h.version, c.version == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2");
    EXPECT_EQ(h.cipher, c.suite);
    EXPECT_EQ(h.response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h.response.substr(0, 100);
  }
}

}  // namespace
}  // namespace corvanta::mux

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <nlohmann/json.hpp>

#include "acme/crypto.hpp"

namespace corvanta::acme {
namespace {

using nlohmann::json;

std::string decoded(const std::string& text) {
  auto out = base64url_decode(text);
  EXPECT_TRUE(out) << text;
  return out ? *out : std::string();
}

// ES256 r||s checked with OpenSSL's verifier against the key itself.
bool verifies(const EcKey& key, const std::string& data, const std::string& raw_sig) {
  if (raw_sig.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw_sig.data()) + 32, 32, nullptr);
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.raw()) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(AcmeCrypto, Base64UrlRoundTripsWithoutPadding) {
  struct Case {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64url(c.bytes), c.text);
    EXPECT_EQ(decoded(c.text), c.bytes);
  }
  EXPECT_FALSE(base64url_decode("Zm9v+"));
  EXPECT_FALSE(base64url_decode("Z"));
  EXPECT_FALSE(base64url_decode("Zm=="));
}

TEST(AcmeCrypto, KeysRoundTripAsPkcs8AndOnlyP256Passes) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key) << key.error();
  const std::string pem = key->pkcs8_pem();
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  auto again = EcKey::from_pkcs8_pem(pem);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(EVP_PKEY_eq(key->raw(), again->raw()), 1);

  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  for (EVP_PKEY* other : {p384, ed}) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, other, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    EXPECT_FALSE(EcKey::from_pkcs8_pem(std::string(data, static_cast<std::size_t>(len))));
    BIO_free(bio);
    EVP_PKEY_free(other);
  }
  EXPECT_FALSE(EcKey::from_pkcs8_pem(""));
  EXPECT_FALSE(EcKey::from_pkcs8_pem("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
}

TEST(AcmeCrypto, JwsIsSignedOverProtectedAndPayloadWithFixedSizeSignature) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  auto jwk = ec_public_jwk(*key);
  ASSERT_TRUE(jwk);
  EXPECT_EQ(decoded(jwk->x).size(), 32u);
  EXPECT_EQ(decoded(jwk->y).size(), 32u);
  EXPECT_EQ(jwk->to_json().dump(), jwk->canonical_text());
  for (int round = 0; round < 8; ++round) {  // short r or s values are padded
    const json header{{"alg", "ES256"}, {"nonce", "n" + std::to_string(round)}, {"url", "https://ca.test/x"}};
    for (const std::optional<json>& payload : {std::optional<json>(json{{"a", 1}}), std::optional<json>()}) {
      auto jws = build_jws(*key, header, payload);
      ASSERT_TRUE(jws);
      EXPECT_EQ(json::parse(decoded((*jws)["protected"])), header);
      if (payload) {
        EXPECT_EQ(json::parse(decoded((*jws)["payload"])), *payload);
      } else {
        EXPECT_EQ((*jws)["payload"], "");
      }
      const std::string signed_text =
          (*jws)["protected"].get<std::string>() + "." + (*jws)["payload"].get<std::string>();
      EXPECT_TRUE(verifies(*key, signed_text, decoded((*jws)["signature"])));
    }
  }
}

TEST(AcmeCrypto, ExternalAccountBindingIsAnHmacOfTheJwk) {
  const EcPublicJwk jwk{"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"};
  const std::string mac_key = "0123456789abcdef0123456789abcdef";
  for (const std::string& written : {base64url(mac_key), base64url(mac_key) + "="}) {
    auto eab = eab_jws("kid-7", written, "https://ca.test/new-acct", jwk);
    ASSERT_TRUE(eab) << eab.error();
    const json header = json::parse(decoded((*eab)["protected"]));
    EXPECT_EQ(header, (json{{"alg", "HS256"}, {"kid", "kid-7"}, {"url", "https://ca.test/new-acct"}}));
    EXPECT_EQ(decoded((*eab)["payload"]), jwk.canonical_text());
    const std::string input = (*eab)["protected"].get<std::string>() + "." + (*eab)["payload"].get<std::string>();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    EXPECT_EQ(decoded((*eab)["signature"]), std::string(reinterpret_cast<char*>(mac), len));
  }
  auto bad = eab_jws("kid", "not+base64", "https://ca.test/new-acct", jwk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid EAB hmacKey: ", 0), 0u);
}

TEST(AcmeCrypto, Dns01ValueHashesTheKeyAuthorization) {
  const EcPublicJwk jwk{"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"};
  EXPECT_EQ(base64url(sha256(jwk.canonical_text())), "oKIywvGUpTVTyxMQ3bwIIeQUudfr_CkLMjCE19ECD-U");
  EXPECT_EQ(dns01_txt_value("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA", jwk),
            "ZaJgFtIV4WA0t2MzN7kbSk0sfRd2GZjaxRqaSTAK6lI");
}

TEST(AcmeCrypto, CsrCarriesTheNameAsSanAndShortNamesAsCommonName) {
  auto key = EcKey::generate();
  ASSERT_TRUE(key);
  const std::string long_name = "*." + std::string(60, 'n') + ".direct.test";
  for (const std::string& name : {std::string("*.07g1nddzjguwz.direct.test"), long_name}) {
    auto csr = build_csr({name}, *key);
    ASSERT_TRUE(csr) << csr.error();
    const std::string der = decoded(*csr);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(X509_REQ_verify(req, key->raw()), 1);
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    if (name.size() <= 64) {
      ASSERT_EQ(X509_NAME_entry_count(subject), 1);
      char cn[128] = {};
      X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
      EXPECT_EQ(std::string(cn), name);
    } else {
      EXPECT_EQ(X509_NAME_entry_count(subject), 0);
    }
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, 0);
    ASSERT_EQ(gn->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                          static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName))),
              name);
    GENERAL_NAMES_free(names);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_free(req);
  }
}

}  // namespace
}  // namespace corvanta::acme

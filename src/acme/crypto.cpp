#include "acme/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>

#include "acme/pem.hpp"

namespace corvanta::acme {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string bn_bytes(const BIGNUM* bn, int width) {
  std::string out(static_cast<std::size_t>(width), '\0');
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width) != width) return {};
  return out;
}

bool is_p256(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return false;
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return err(std::string("invalid length"));
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = decode_char(text[i]);
    if (v < 0) return err("invalid symbol at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return err(std::string("invalid trailing bits"));
  return out;
}

std::string sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest.data()), len);
}

void EcKey::Free::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

Result<EcKey> EcKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return err(openssl_error("key generation failed"));
  return EcKey(key);
}

Result<EcKey> EcKey::from_pkcs8_pem(std::string_view pem) {
  auto key = pkcs8_private_key(pem);
  if (!key) return err(openssl_error("no PKCS#8 private key found"));
  if (!is_p256(key.get())) return err(std::string("not an EC P-256 key"));
  return EcKey(key.release());
}

std::string EcKey::pkcs8_pem() const {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string> EcKey::sign_es256(std::string_view data) const {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1)
    return err(openssl_error("sign init failed"));
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return err(openssl_error("sign failed"));
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len, in, data.size()) != 1)
    return err(openssl_error("sign failed"));
  der.resize(len);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            &ECDSA_SIG_free);
  if (!sig) return err(openssl_error("bad ECDSA signature"));
  std::string out = bn_bytes(ECDSA_SIG_get0_r(sig.get()), 32) + bn_bytes(ECDSA_SIG_get0_s(sig.get()), 32);
  if (out.size() != 64) return err(std::string("bad ECDSA signature size"));
  return out;
}

nlohmann::json EcPublicJwk::to_json() const {
  // nlohmann::json keeps keys sorted, which is this order.
  return nlohmann::json{{"crv", "P-256"}, {"kty", "EC"}, {"x", x}, {"y", y}};
}

std::string EcPublicJwk::canonical_text() const {
  return R"({"crv":"P-256","kty":"EC","x":")" + x + R"(","y":")" + y + R"("})";
}

Result<EcPublicJwk> ec_public_jwk(const EcKey& key) {
  BIGNUM* raw_x = nullptr;
  BIGNUM* raw_y = nullptr;
  EVP_PKEY_get_bn_param(key.raw(), OSSL_PKEY_PARAM_EC_PUB_X, &raw_x);
  Owned<BIGNUM> x(raw_x);
  if (!x) return err(std::string("EC P-256 key missing X coordinate"));
  EVP_PKEY_get_bn_param(key.raw(), OSSL_PKEY_PARAM_EC_PUB_Y, &raw_y);
  Owned<BIGNUM> y(raw_y);
  if (!y) return err(std::string("EC P-256 key missing Y coordinate"));
  return EcPublicJwk{base64url(bn_bytes(x.get(), 32)), base64url(bn_bytes(y.get(), 32))};
}

Result<nlohmann::json> build_jws(const EcKey& key, const nlohmann::json& protected_header,
                                 const std::optional<nlohmann::json>& payload) {
  const std::string protected64 = base64url(protected_header.dump());
  const std::string payload64 = payload ? base64url(payload->dump()) : std::string();
  auto signature = key.sign_es256(protected64 + "." + payload64);
  if (!signature) return err("JWS signature: " + signature.error());
  return nlohmann::json{{"protected", protected64}, {"payload", payload64}, {"signature", base64url(*signature)}};
}

Result<nlohmann::json> eab_jws(std::string_view kid, std::string_view hmac_key, std::string_view new_account_url,
                               const EcPublicJwk& jwk) {
  const nlohmann::json header{{"alg", "HS256"}, {"kid", kid}, {"url", new_account_url}};
  const std::string protected64 = base64url(header.dump());
  const std::string payload64 = base64url(jwk.to_json().dump());
  std::string_view key_text = hmac_key;
  while (!key_text.empty() && key_text.back() == '=') key_text.remove_suffix(1);
  auto mac_key = base64url_decode(key_text);
  if (!mac_key) return err("invalid EAB hmacKey: " + mac_key.error());
  const std::string input = protected64 + "." + payload64;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), mac_key->data(), static_cast<int>(mac_key->size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(), &mac_len) == nullptr)
    return err("HMAC init failed: " + openssl_error());
  return nlohmann::json{{"protected", protected64},
                        {"payload", payload64},
                        {"signature", base64url(std::string_view(reinterpret_cast<char*>(mac.data()), mac_len))}};
}

std::string dns01_txt_value(std::string_view token, const EcPublicJwk& jwk) {
  const std::string thumbprint = base64url(sha256(jwk.canonical_text()));
  return base64url(sha256(std::string(token) + "." + thumbprint));
}

Result<std::string> build_csr(const std::vector<std::string>& names, const EcKey& key) {
  if (names.empty()) return err(std::string("CSR params: no names"));
  Owned<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return err("CSR params: " + openssl_error());
  if (names.front().size() <= 64) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(names.front().c_str());
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, cn, -1, -1, 0) != 1)
      return err("CSR params: " + openssl_error());
  }
  Owned<GENERAL_NAMES> alt(GENERAL_NAMES_new());
  if (!alt) return err("CSR params: " + openssl_error());
  for (const std::string& name : names) {
    GENERAL_NAME* entry = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (entry == nullptr || text == nullptr || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      GENERAL_NAME_free(entry);
      ASN1_IA5STRING_free(text);
      return err("CSR params: " + openssl_error());
    }
    GENERAL_NAME_set0_value(entry, GEN_DNS, text);
    sk_GENERAL_NAME_push(alt.get(), entry);
  }
  STACK_OF(X509_EXTENSION)* exts = nullptr;
  if (X509V3_add1_i2d(&exts, NID_subject_alt_name, alt.get(), 0, 0) != 1)
    return err("CSR params: " + openssl_error());
  const int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (added != 1) return err("CSR params: " + openssl_error());
  if (X509_REQ_set_pubkey(req.get(), key.raw()) != 1) return err("CSR params: " + openssl_error());
  if (X509_REQ_sign(req.get(), key.raw(), EVP_sha256()) <= 0) return err("CSR serialize: " + openssl_error());
  const int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return err("CSR serialize: " + openssl_error());
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509_REQ(req.get(), &out) != len) return err("CSR serialize: " + openssl_error());
  return base64url(der);
}

}  // namespace corvanta::acme

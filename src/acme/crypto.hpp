#pragma once
// The cryptography of the ACME flow: P-256 keys kept as PKCS#8, their public
// JWK, JWS bodies signed with ES256 (fixed 64-byte signatures) or, for the
// external account binding, HS256, the dns-01 TXT value and the CSR.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace corvanta::acme {

// Unpadded URL-safe base64.
std::string base64url(std::string_view bytes);
// Unpadded URL-safe base64 back to bytes; the error names the bad input.
Result<std::string> base64url_decode(std::string_view text);
std::string sha256(std::string_view bytes);

// An EC P-256 private key. Move-only.
class EcKey {
 public:
  // Error: OpenSSL's text.
  static Result<EcKey> generate();
  // The first PKCS#8 block of `pem`, which must be a P-256 key.
  static Result<EcKey> from_pkcs8_pem(std::string_view pem);

  // "-----BEGIN PRIVATE KEY-----" form.
  std::string pkcs8_pem() const;
  // ECDSA P-256 with SHA-256 over `data`: r then s, 32 bytes each.
  Result<std::string> sign_es256(std::string_view data) const;
  EVP_PKEY* raw() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* p) const;
  };
  explicit EcKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

struct EcPublicJwk {
  std::string x;  // base64url of the 32-byte affine coordinates
  std::string y;
  // {"crv","kty","x","y"} in that order.
  nlohmann::json to_json() const;
  // The same with no white space: the RFC 7638 thumbprint input.
  std::string canonical_text() const;
};

// Errors "EC P-256 key missing X coordinate" / "... Y coordinate".
Result<EcPublicJwk> ec_public_jwk(const EcKey& key);

// {"protected","payload","signature"}: protected and payload as base64url of
// their JSON text (payload empty for POST-as-GET), signed with ES256.
Result<nlohmann::json> build_jws(const EcKey& key, const nlohmann::json& protected_header,
                                 const std::optional<nlohmann::json>& payload);

// The externalAccountBinding object for newAccount: the JWK signed with
// HMAC-SHA256 under the EAB key. Error "invalid EAB hmacKey: ..." or
// "HMAC init failed: ...".
Result<nlohmann::json> eab_jws(std::string_view kid, std::string_view hmac_key,
                               std::string_view new_account_url, const EcPublicJwk& jwk);

// base64url(SHA-256(token + "." + base64url(SHA-256(JWK canonical text)))).
std::string dns01_txt_value(std::string_view token, const EcPublicJwk& jwk);

// DER CSR as base64url: DNS subject alternative names for every name, a
// subject with only CN = the first name when it is at most 64 bytes,
// signed with ECDSA SHA-256. Errors "CSR params: ..." and "CSR serialize: ...".
Result<std::string> build_csr(const std::vector<std::string>& names, const EcKey& key);

}  // namespace corvanta::acme

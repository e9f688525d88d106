#pragma once
// PEM and DER readers over OpenSSL with owning pointers; shared by the
// certificate checks and the key and CSR code.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvanta::acme {

struct OsslFree {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OsslFree>;

struct PemBlock {
  std::string name;
  std::string der;
};

// The PEM blocks of `text` in order, up to the first one that does not
// parse, at most `at_most` of them.
std::vector<PemBlock> pem_blocks(std::string_view text, std::size_t at_most);

// The first PEM block as an X.509 certificate; null when it is none.
Owned<X509> first_certificate(std::string_view pem);

// The first "PRIVATE KEY" (PKCS#8) block as a key; null when there is none
// or it does not parse.
Owned<EVP_PKEY> pkcs8_private_key(std::string_view pem);

// The newest OpenSSL error text of this thread (queue cleared), or `fallback`.
std::string openssl_error(std::string_view fallback = "unknown error");

}  // namespace corvanta::acme

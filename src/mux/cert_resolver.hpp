#pragma once
// DynamicCertResolver: the one holder of the server's current TLS
// certificate. Every handshake asks it; loading a new certificate replaces
// the held one at once, and connections already open keep theirs.
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lib/result.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct stack_st_X509 STACK_OF_X509;

namespace corvanta::mux {

// A certificate chain (end-entity first) with its private key. Immutable.
class CertifiedKey {
 public:
  CertifiedKey(X509* leaf, STACK_OF_X509* chain, EVP_PKEY* key)
      : leaf_(leaf), chain_(chain), key_(key) {}
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  X509* leaf() const { return leaf_; }
  STACK_OF_X509* chain() const { return chain_; }  // intermediates, may be empty
  EVP_PKEY* key() const { return key_; }
  std::size_t chain_length() const;  // leaf included

 private:
  X509* leaf_;
  STACK_OF_X509* chain_;
  EVP_PKEY* key_;
};

class DynamicCertResolver {
 public:
  // The held certified key or null. Any server name gets the same one.
  std::shared_ptr<const CertifiedKey> resolve() const;
  bool has_certificate() const;
  // Replaces the held certificate; on any error the old one stays.
  Status<std::string> load_certified_key(std::string_view cert_chain_pem,
                                         std::string_view private_key_pem);
  std::string debug_string() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const CertifiedKey> current_;
};

inline bool has_certificate(const DynamicCertResolver& holder) { return holder.has_certificate(); }

std::ostream& operator<<(std::ostream& os, const DynamicCertResolver& r);

}  // namespace corvanta::mux

/*
 * Parses a PEM certificate chain and private key with OpenSSL, checks that they belong together
 * and publishes them as one immutable CertifiedKey. load_certified_key() works on local objects
 * and takes the lock only to swap in the finished pointer, so a failed load leaves the current
 * certificate in place. resolve() hands out shared ownership, which keeps a replaced key alive for
 * as long as someone still uses it. OpenSSL objects are raw pointers during the load, so each
 * error return has to free what was built up to that point.
 */
#include "mux/cert_resolver.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace corvanta::mux {

namespace {

// Drains the thread's OpenSSL error queue and keeps the newest entry, so nothing stale is left for
// a later call to pick up. The fallback is used when the queue was empty.
std::string openssl_error_text(const char* fallback) {
  unsigned long code = ERR_get_error();
  unsigned long last = code;
  while (code != 0) {
    last = code;
    code = ERR_get_error();
  }
  if (last == 0) return fallback;
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

struct PemSection {
  std::string label;
  std::vector<unsigned char> der;
};

// Every PEM section of the text in order; a malformed section gives the
// parser's error text.
Result<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text) {
  std::vector<PemSection> out;
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return err(openssl_error_text("out of memory"));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // Running out of BEGIN lines is how the loop normally ends, so this error is cleared and the
      // sections read so far are returned.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      BIO_free(bio);
      return err(openssl_error_text("malformed PEM text"));
    }
    out.push_back({name, std::vector<unsigned char>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

bool is_private_key_label(const std::string& label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

// Expects a label that is_private_key_label() accepts: anything other than the two names tested
// here is decoded as EC. The caller owns the returned key, which is null when the bytes do not
// decode.
EVP_PKEY* decode_key(const PemSection& s) {
  const unsigned char* p = s.der.data();
  long n = static_cast<long>(s.der.size());
  if (s.label == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (!info) return nullptr;
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
  }
  int type = s.label == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC;
  return d2i_PrivateKey(type, nullptr, &p, n);
}

// Keys the TLS layer can sign handshakes with.
bool signing_key_supported(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case EVP_PKEY_EC:
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return true;
    default:
      return false;
  }
}

}  // namespace

CertifiedKey::~CertifiedKey() {
  X509_free(leaf_);
  sk_X509_pop_free(reinterpret_cast<STACK_OF(X509)*>(chain_), X509_free);
  EVP_PKEY_free(key_);
}

std::size_t CertifiedKey::chain_length() const {
  return 1 + static_cast<std::size_t>(sk_X509_num(reinterpret_cast<STACK_OF(X509)*>(chain_)));
}

std::shared_ptr<const CertifiedKey> DynamicCertResolver::resolve() const {
  std::shared_lock lock(mu_);
  return current_;
}

bool DynamicCertResolver::has_certificate() const {
  std::shared_lock lock(mu_);
  return current_ != nullptr;
}

Status<std::string> DynamicCertResolver::load_certified_key(std::string_view cert_chain_pem,
                                                            std::string_view private_key_pem) {
  auto cert_sections = read_pem_sections(cert_chain_pem);
  if (!cert_sections.ok()) return err("invalid TLS cert PEM: " + cert_sections.error());
  std::vector<X509*> certs;
  auto free_certs = [&] {
    for (X509* c : certs) X509_free(c);
    certs.clear();
  };
  for (const auto& s : *cert_sections) {
    if (s.label != "CERTIFICATE") continue;
    const unsigned char* p = s.der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    // d2i_X509 moves p past what it decoded, so a p short of the end means trailing bytes after
    // the certificate, which are refused too.
    if (!c || p != s.der.data() + s.der.size()) {
      X509_free(c);
      free_certs();
      return err("invalid TLS cert PEM: " + openssl_error_text("malformed certificate"));
    }
    certs.push_back(c);
  }
  if (certs.empty()) return err(std::string("TLS cert PEM contains no certificates"));

  auto key_sections = read_pem_sections(private_key_pem);
  if (!key_sections.ok()) {
    free_certs();
    return err("invalid TLS private key PEM: " + key_sections.error());
  }
  // The first private key section is used and other sections are passed over, so a file that opens
  // with an EC PARAMETERS section still works.
  const PemSection* key_section = nullptr;
  for (const auto& s : *key_sections) {
    if (is_private_key_label(s.label)) {
      key_section = &s;
      break;
    }
  }
  if (!key_section) {
    free_certs();
    return err(std::string("TLS private key PEM is empty"));
  }
  EVP_PKEY* key = decode_key(*key_section);
  if (!key || !signing_key_supported(key)) {
    std::string why = key ? std::string("key type ") + OBJ_nid2sn(EVP_PKEY_get_base_id(key))
                          : openssl_error_text("undecodable key");
    EVP_PKEY_free(key);
    free_certs();
    return err("unsupported TLS private key: " + why);
  }
  // Clears older entries so that the text below comes from this check.
  ERR_clear_error();
  if (X509_check_private_key(certs[0], key) != 1) {
    std::string why = openssl_error_text("key values mismatch");
    EVP_PKEY_free(key);
    free_certs();
    return err("certificate does not match private key: " + why);
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  // Pushing stores the pointer without taking a reference, so the intermediates now belong to the
  // chain, and the leaf, chain and key pass to the CertifiedKey; free_certs must not run after
  // this. Three certificates give a chain of two and a chain_length() of 3.
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain, certs[i]);
  auto held = std::make_shared<const CertifiedKey>(
      certs[0], reinterpret_cast<STACK_OF_X509*>(chain), key);
  {
    std::unique_lock lock(mu_);
    current_ = std::move(held);
  }
  return ok_unit();
}

std::string DynamicCertResolver::debug_string() const {
  auto cur = resolve();
  std::ostringstream os;
  os << "DynamicCertResolver { current: ";
  if (cur)
    os << "Some(CertifiedKey { certificates: " << cur->chain_length() << " })";
  else
    os << "None";
  os << " }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const DynamicCertResolver& r) {
  return os << r.debug_string();
}

}  // namespace corvanta::mux

/*
 * Answers whether a PEM certificate can be served, is due for renewal, or belongs to a given
 * private key. The checks share one path: pem_blocks splits the text into DER blocks, a helper
 * decodes the wanted one, and expiry and DNS names are read from the result. No state is kept
 * between calls, and the current time is passed in by the caller. Input that cannot be read gives
 * the cautious answer: not usable, needs renewal, no match.
 */
#include "certs/cert_checks.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "lib/clock.hpp"
#include "lib/white_space.hpp"

namespace corvanta::certs {
namespace {

// One overload per OpenSSL type, so that Owned<T> picks the matching free function at compile
// time. A new type used with Owned needs its overload here.
struct Freer {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

struct PemBlock {
  std::string name;
  std::string der;
};

// The PEM blocks of `text` in order, up to the first one that does not
// parse. Encrypted blocks are read as they are (no pass phrase is asked).
std::vector<PemBlock> pem_blocks(std::string_view text, std::size_t at_most) {
  std::vector<PemBlock> out;
  if (text.empty()) return out;
  // The memory BIO reads the text in place without copying it, so it must not outlive this call.
  Owned<BIO> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  while (out.size() < at_most) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // End of input and a malformed block both end the loop here; the blocks read so far are kept.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // The bytes are copied out, which lets the three OpenSSL buffers be freed at once.
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

Owned<X509> first_certificate(std::string_view pem) {
  auto blocks = pem_blocks(pem, 1);
  // Only the very first block counts: a file that puts its key ahead of the certificate gives
  // null.
  if (blocks.empty() || blocks[0].name != PEM_STRING_X509) return nullptr;
  // d2i functions advance the pointer they are given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(blocks[0].der.data());
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(blocks[0].der.size())));
  return cert;
}

Owned<EVP_PKEY> pkcs8_private_key(std::string_view pem) {
  for (const auto& block : pem_blocks(pem, 16)) {
    // Blocks of another type, such as parameters or a key in a traditional format, are passed
    // over. The first PKCS#8 block decides: if it does not decode, no later one is tried.
    if (block.name != PEM_STRING_PKCS8INF) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    Owned<PKCS8_PRIV_KEY_INFO> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.der.size())));
    if (!info) return nullptr;
    return Owned<EVP_PKEY>(EVP_PKCS82PKEY(info.get()));
  }
  return nullptr;
}

std::optional<std::int64_t> not_after_secs(X509* cert) {
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  // OpenSSL gives the distance between two times, so the expiry is measured from an ASN1_TIME set
  // to second 0. A difference of 1 day and 3600 s becomes 86400 + 3600 = 90000.
  Owned<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
  if (!not_after || !epoch) return std::nullopt;
  int days = 0;
  int secs = 0;
  if (ASN1_TIME_diff(&days, &secs, epoch.get(), not_after) != 1) return std::nullopt;
  return static_cast<std::int64_t>(days) * 86400 + secs;
}

// The DNS names of the subject alternative names, lower-cased; none when
// the extension is missing or unreadable.
std::optional<std::vector<std::string>> dns_names(X509* cert) {
  int critical = 0;
  Owned<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr)));
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // ASN.1 strings carry their own length, so the view is built from it and not from a
    // terminating zero.
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                          static_cast<std::size_t>(ASN1_STRING_length(dns)));
    out.push_back(ascii_lower(text));
  }
  return out;
}

// Names are compared whole, without wildcard matching: "*.example.com" in the certificate does not
// cover a wanted "a.example.com". `have` must already be lower-cased, as dns_names returns it. An
// empty wanted list is covered.
bool covers_all(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
    return std::find(have.begin(), have.end(), ascii_lower(name)) != have.end();
  });
}

}  // namespace

bool cert_usable(std::string_view cert_pem, const std::vector<std::string>& names,
                 std::int64_t now_secs) {
  auto cert = first_certificate(cert_pem);
  if (!cert) return false;
  auto not_after = not_after_secs(cert.get());
  // The expiry second itself already counts as expired.
  if (!not_after || now_secs >= *not_after) return false;
  if (names.empty()) return true;
  auto have = dns_names(cert.get());
  return have && covers_all(*have, names);
}

bool cert_needs_renewal(std::string_view cert_pem, const std::vector<std::string>& names,
                        std::int64_t now_secs) {
  auto cert = first_certificate(cert_pem);
  if (!cert) return true;
  auto not_after = not_after_secs(cert.get());
  // Exactly kRenewBeforeSecs left is already due, and an expired certificate gives a negative
  // difference that is due as well.
  if (!not_after || *not_after - now_secs <= kRenewBeforeSecs) return true;
  auto have = dns_names(cert.get());
  // Without readable alternative names, renewal is asked for only if some name is wanted.
  if (!have) return !names.empty();
  return !covers_all(*have, names);
}

bool cert_matches_key(std::string_view cert_pem, std::string_view key_pem) {
  auto key = pkcs8_private_key(key_pem);
  if (!key) return false;
  auto cert = first_certificate(cert_pem);
  if (!cert) return false;
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq can also return negative values, for instance for different key types, so only 1
  // counts as a match. The certificate's key is borrowed and must not be freed here.
  return cert_key != nullptr && EVP_PKEY_eq(cert_key, key.get()) == 1;
}

std::int64_t unix_now_secs() { return static_cast<std::int64_t>(now_secs()); }

}  // namespace corvanta::certs

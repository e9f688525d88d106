/*
 * Decides from PEM text whether a certificate can be served, should be replaced or fits a private
 * key. Each check parses the text afresh, reads the expiry through not_after_secs and compares
 * names through dns_names and covers_all. Input that cannot be read leads to the cautious answer:
 * not usable, no match, renewal due.
 */
#include "acme/cert_checks.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "acme/pem.hpp"
#include "lib/clock.hpp"
#include "lib/white_space.hpp"

namespace corvanta::acme {
namespace {

std::optional<std::int64_t> not_after_secs(X509* cert) {
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  // OpenSSL gives the expiry as a calendar time, so it is measured as a difference from a time
  // object set to second 0.
  Owned<ASN1_TIME> epoch(ASN1_TIME_set(nullptr, 0));
  if (!not_after || !epoch) return std::nullopt;
  int days = 0;
  int secs = 0;
  if (ASN1_TIME_diff(&days, &secs, epoch.get(), not_after) != 1) return std::nullopt;
  // The difference comes as whole days plus a remainder of the same sign: 1 day and 3600 s make
  // 90000. Widening first keeps the product out of int.
  return static_cast<std::int64_t>(days) * 86400 + secs;
}

// The DNS names of the subject alternative names, lower-cased; none when
// the extension is missing or unreadable.
std::optional<std::vector<std::string>> dns_names(X509* cert) {
  int critical = 0;
  // The call returns a newly allocated list, which Owned releases on every return.
  Owned<GENERAL_NAMES> names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr)));
  if (!names) return std::nullopt;
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = name->d.dNSName;
    // The length is passed along because the text is not treated as NUL-terminated.
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                          static_cast<std::size_t>(ASN1_STRING_length(dns)));
    out.push_back(ascii_lower(text));
  }
  return out;
}

bool covers_all(const std::vector<std::string>& have, const std::vector<std::string>& wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& name) {
    // The certificate's names are already lower-cased by dns_names, so only the wanted name is
    // converted here.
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
  // With no names wanted, a certificate without the extension is still usable.
  if (names.empty()) return true;
  auto have = dns_names(cert.get());
  return have && covers_all(*have, names);
}

bool cert_needs_renewal(std::string_view cert_pem, const std::vector<std::string>& names,
                        std::int64_t now_secs) {
  return cert_needs_renewal(cert_pem, names, now_secs, kRenewBeforeSecs);
}

bool cert_needs_renewal(std::string_view cert_pem, const std::vector<std::string>& names,
                        std::int64_t now_secs, std::int64_t renew_before_secs) {
  auto cert = first_certificate(cert_pem);
  if (!cert) return true;
  auto not_after = not_after_secs(cert.get());
  // With the default window of 2592000 s, exactly 30 days left is already due. An expired
  // certificate leaves a negative remainder and is due as well.
  if (!not_after || *not_after - now_secs <= renew_before_secs) return true;
  auto have = dns_names(cert.get());
  if (!have) return !names.empty();
  return !covers_all(*have, names);
}

bool cert_matches_key(std::string_view cert_pem, std::string_view key_pem) {
  auto key = pkcs8_private_key(key_pem);
  if (!key) return false;
  auto cert = first_certificate(cert_pem);
  if (!cert) return false;
  // Borrowed from the certificate: it must not be freed, and it is valid while cert lives.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  // EVP_PKEY_eq returns 0 for different keys and negative values for different types or
  // unsupported comparisons, so the test is for exactly 1.
  return cert_key != nullptr && EVP_PKEY_eq(cert_key, key.get()) == 1;
}

std::int64_t unix_now_secs() { return static_cast<std::int64_t>(now_secs()); }

}  // namespace corvanta::acme

#pragma once
// Checks of a certificate PEM on disk: validity at a time, the DNS names it
// covers and whether it belongs to a private key. Only the first PEM block
// counts, and it must be a certificate.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::acme {

// Renewal is due this long before the certificate expires.
inline constexpr std::int64_t kRenewBeforeSecs = 2'592'000;

// True when now_secs is before notAfter and every name (compared
// ASCII-lower-cased, as whole texts: "*.a.b" is covered only by "*.a.b")
// is among the certificate's DNS names. notBefore is not consulted.
bool cert_usable(std::string_view cert_pem, const std::vector<std::string>& names,
                 std::int64_t now_secs);

// True when a new certificate is needed: unparsable, at most 30 days left,
// or some wanted name not covered (no names needed: the names do not count).
bool cert_needs_renewal(std::string_view cert_pem, const std::vector<std::string>& names,
                        std::int64_t now_secs);
// The same with another renewal window (a test switch shortens it).
bool cert_needs_renewal(std::string_view cert_pem, const std::vector<std::string>& names,
                        std::int64_t now_secs, std::int64_t renew_before_secs);

// True when the certificate's public key is the public half of the PKCS#8
// private key in key_pem.
bool cert_matches_key(std::string_view cert_pem, std::string_view key_pem);

// Whole seconds since the Unix epoch; 0 when the clock reads before it.
std::int64_t unix_now_secs();

}  // namespace corvanta::acme

/*
 * Turns a password into a salted PBKDF2 text and checks candidates against such texts.
 * parse_verifier splits and validates the text; verify_password then repeats the derivation with
 * the stored salt and iteration count and compares the results. Because the count is read from the
 * text, verifiers made with another count within the bounds keep working when kPasswordIterations
 * changes.
 */
#include "db/owner_password.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "lib/base64.hpp"
#include "platform/platform.hpp"

namespace corvanta {

namespace {

constexpr std::string_view kPrefix = "pbkdf2-sha256$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Bounds on a stored iteration count, so a crafted value cannot stall a check.
constexpr long kMinIterations = 1000;
constexpr long kMaxIterations = 5000000;

// Data that decodes to nothing counts as a failure, just like text that does not decode.
std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

struct Verifier {
  long iterations = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

std::optional<Verifier> parse_verifier(std::string_view stored) {
  if (!stored.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = stored.substr(kPrefix.size());
  // With the prefix gone, "100000$salt$hash" gives d1 = 6 and d2 = 11. Base64 has no dollar sign,
  // so the split is unambiguous.
  auto d1 = rest.find('$');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = rest.find('$', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  Verifier v;
  std::string_view iter = rest.substr(0, d1);
  auto [p, ec] = std::from_chars(iter.data(), iter.data() + iter.size(), v.iterations);
  // from_chars stops at the first character it cannot use, so the end pointer is checked as well
  // to refuse a count such as "1000x".
  if (ec != std::errc() || p != iter.data() + iter.size()) return std::nullopt;
  if (v.iterations < kMinIterations || v.iterations > kMaxIterations) return std::nullopt;
  auto salt = unbase64(rest.substr(d1 + 1, d2 - d1 - 1));
  auto hash = unbase64(rest.substr(d2 + 1));
  // The hash must be exactly 32 bytes because the comparison in verify_password reads that many
  // from it. Salts from 8 bytes up are accepted, though new ones have 16.
  if (!salt || salt->size() < 8 || !hash || hash->size() != kHashBytes) return std::nullopt;
  v.salt = std::move(*salt);
  v.hash = std::move(*hash);
  return v;
}

// The caller's out buffer must hold kHashBytes bytes. OpenSSL reports success as 1, hence the
// comparison.
bool derive(std::string_view password, const std::vector<std::uint8_t>& salt, long iterations,
            std::uint8_t* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                           static_cast<int>(kHashBytes), out) == 1;
}

}  // namespace

bool is_password_verifier(std::string_view stored) { return parse_verifier(stored).has_value(); }

Result<std::string> make_password_verifier(std::string_view password) {
  std::vector<std::uint8_t> salt(kSaltBytes);
  if (!platform::os_random(salt)) return err(std::string("system RNG failed generating password salt"));
  std::array<std::uint8_t, kHashBytes> hash{};
  if (!derive(password, salt, kPasswordIterations, hash.data()))
    return err(std::string("password hashing failed"));
  // This layout has to match what parse_verifier reads, and kPasswordIterations has to stay within
  // its bounds, or new verifiers would be refused.
  return std::string(kPrefix) + std::to_string(kPasswordIterations) + "$" +
         base64_encode(salt) + "$" + base64_encode(hash);
}

bool verify_password(std::string_view stored, std::string_view candidate) {
  if (stored.empty()) return false;
  auto v = parse_verifier(stored);
  if (!v) return false;
  std::array<std::uint8_t, kHashBytes> hash{};
  if (!derive(candidate, v->salt, v->iterations, hash.data())) return false;
  return CRYPTO_memcmp(hash.data(), v->hash.data(), kHashBytes) == 0;
}

bool verify_owner_password(const CorvantaSettings& settings, std::string_view candidate) {
  return verify_password(settings.authPassword, candidate);
}

}  // namespace corvanta

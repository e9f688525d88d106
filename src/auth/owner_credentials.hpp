#pragma once
// The owner's credentials as the access layer checks them: the user name,
// the effective password (from the environment, or the stored PBKDF2
// verifier), the viewer token and a small cache of verified credentials, so
// that players which send Basic credentials on every request do not pay a
// key derivation each time.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/server_config.hpp"
#include "db/settings.hpp"

namespace corvanta::auth {

// SHA-256 of both texts compared over all 32 bytes without an early exit.
bool secret_eq(std::string_view a, std::string_view b);

// Lower-case hex HMAC-SHA256 keyed with the trimmed secret over "viewer:" and
// the trimmed password key; empty when either is empty. The key is what
// OwnerPassword::token_key gives, never a clear password.
std::string viewer_token(std::string_view secret, std::string_view password_key);

// The effective owner password. A password from the environment lives only in
// process memory; a stored one is known only by its verifier.
class OwnerPassword {
 public:
  enum class Source { none, environment, verifier };
  OwnerPassword() = default;
  static OwnerPassword from_environment(std::string trimmed);
  static OwnerPassword from_verifier(std::string verifier);

  Source source() const { return source_; }
  bool empty() const { return source_ == Source::none; }
  // What the viewer token is derived from: the stored verifier, or a tagged
  // SHA-256 of the environment password. Empty without a password.
  std::string token_key() const;
  // The environment password or the verifier text.
  const std::string& secret() const { return secret_; }

 private:
  Source source_ = Source::none;
  std::string secret_;
};

// CORVANTA_USER when set; else the trimmed authUsername when not blank; else "admin".
std::string effective_owner_user(const ServerConfig& config, const CorvantaSettings& settings);
// CORVANTA_PASS (trimmed, not blank) unless the settings override it; else
// the stored verifier; none when that is empty.
OwnerPassword effective_owner_password(const ServerConfig& config, const CorvantaSettings& settings);

// Digests of (verifier, password) pairs that passed the key derivation,
// keyed with a per-process random key; the oldest is dropped when full.
// Only successes are kept.
class CredentialCache {
 public:
  explicit CredentialCache(std::size_t capacity = 32);
  bool contains(std::string_view verifier, std::string_view password) const;
  void remember(std::string_view verifier, std::string_view password);

 private:
  using Digest = std::array<std::uint8_t, 32>;
  Digest digest(std::string_view verifier, std::string_view password) const;
  std::array<std::uint8_t, 32> key_{};
  std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<Digest> entries_;
};

// Whether `candidate` is the owner password when that is known without a key
// derivation: no password, the environment's, or a pair the cache holds as
// verified. None when only a derivation can tell.
std::optional<bool> owner_password_known(const OwnerPassword& password, std::string_view candidate,
                                         const CredentialCache& cache);

// Whether `candidate` is the owner password. A verifier miss in the cache runs
// the key derivation on `pool` when given (else inline) and remembers a match.
boost::asio::awaitable<bool> check_owner_password(const OwnerPassword& password,
                                                  std::string candidate, CredentialCache& cache,
                                                  std::optional<boost::asio::any_io_executor> pool);

}  // namespace corvanta::auth

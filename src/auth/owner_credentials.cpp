/*
 * Works out which owner name and password are in force and checks candidates against them. A check
 * first asks owner_password_known, which answers at once for no password, an environment password
 * or a cached pair; only a cache miss on a stored verifier leads to verify_password. A match goes
 * into the cache, so the next request with the same pair is answered early. The cache has its own
 * mutex and can be shared between threads.
 */
#include "auth/owner_credentials.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include "async/blocking.hpp"
#include "db/owner_password.hpp"
#include "lib/hex.hpp"
#include "lib/white_space.hpp"
#include "platform/platform.hpp"

namespace corvanta::auth {

namespace {

// A named job rather than a lambda: g++ 12 mishandles lambda temporaries with
// captured strings inside co_await expressions.
struct VerifyJob {
  // The job owns both texts, so it relies on no buffer of the caller while it runs on another
  // thread.
  std::string verifier;
  std::string candidate;
  bool operator()() const { return verify_password(verifier, candidate); }
};

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace

bool secret_eq(std::string_view a, std::string_view b) {
  // Hashing first makes both sides 32 bytes, so texts of different lengths can go through the same
  // fixed-length comparison.
  auto da = sha256(a);
  auto db = sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string viewer_token(std::string_view secret, std::string_view password_key) {
  std::string_view s = trim_white_space(secret);
  std::string_view p = trim_white_space(password_key);
  if (s.empty() || p.empty()) return {};
  std::string message = "viewer:" + std::string(p);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed HMAC also gives the empty text, so empty means that there is no token.
  if (!HMAC(EVP_sha256(), s.data(), static_cast<int>(s.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len))
    return {};
  return hex_lower(mac, len);
}

OwnerPassword OwnerPassword::from_environment(std::string trimmed) {
  OwnerPassword p;
  // Empty text leaves the source at none, and every candidate is then refused.
  if (trimmed.empty()) return p;
  p.source_ = Source::environment;
  p.secret_ = std::move(trimmed);
  return p;
}

OwnerPassword OwnerPassword::from_verifier(std::string verifier) {
  OwnerPassword p;
  if (verifier.empty()) return p;
  p.source_ = Source::verifier;
  p.secret_ = std::move(verifier);
  return p;
}

std::string OwnerPassword::token_key() const {
  switch (source_) {
    case Source::none:
      return {};
    case Source::verifier:
      return secret_;
    case Source::environment: {
      auto d = sha256(secret_);
      return "env-sha256$" + hex_lower(d.data(), d.size());
    }
  }
  return {};
}

std::string effective_owner_user(const ServerConfig& config, const CorvantaSettings& settings) {
  // Taken as it stands, even when blank; only the name from the settings is trimmed and skipped
  // when empty.
  if (config.user) return *config.user;
  std::string_view name = trim_white_space(settings.authUsername);
  if (!name.empty()) return std::string(name);
  return "admin";
}

OwnerPassword effective_owner_password(const ServerConfig& config,
                                       const CorvantaSettings& settings) {
  if (!settings.authPasswordOverridden && config.pass) {
    std::string_view env = trim_white_space(*config.pass);
    // A blank environment password falls through to the stored verifier instead of counting as no
    // password.
    if (!env.empty()) return OwnerPassword::from_environment(std::string(env));
  }
  return OwnerPassword::from_verifier(std::string(trim_white_space(settings.authPassword)));
}

// A capacity of 0 becomes 1, so remember never pops from an empty deque.
CredentialCache::CredentialCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  // Without a random key the cache still works; its digests are then only
  // as strong as plain SHA-256 of the pair.
  platform::os_random(key_);
}

CredentialCache::Digest CredentialCache::digest(std::string_view verifier,
                                                std::string_view password) const {
  std::string message;
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
  // password in freed memory that the cleanse below does not reach.
  message.reserve(verifier.size() + password.size() + 1);
  message.append(verifier);
  // The zero byte marks where the verifier ends: without it, "ab" with "c" and "a" with "bc" would
  // give the same message.
  message.push_back('\0');
  message.append(password);
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &len);
  OPENSSL_cleanse(message.data(), message.size());
  return out;
}

bool CredentialCache::contains(std::string_view verifier, std::string_view password) const {
  // Computed before the lock is taken, so other threads do not wait for the hashing.
  Digest d = digest(verifier, password);
  std::lock_guard lock(mu_);
  bool found = false;
  // Goes through all entries even after a match, so the time taken does not tell which one
  // matched.
  for (const auto& e : entries_) found |= CRYPTO_memcmp(e.data(), d.data(), d.size()) == 0;
  return found;
}

void CredentialCache::remember(std::string_view verifier, std::string_view password) {
  Digest d = digest(verifier, password);
  std::lock_guard lock(mu_);
  // A known pair keeps its place, so entries leave in the order they were first added, not by last
  // use.
  for (const auto& e : entries_)
    if (e == d) return;
  if (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(d);
}

std::optional<bool> owner_password_known(const OwnerPassword& password, std::string_view candidate,
                                         const CredentialCache& cache) {
  switch (password.source()) {
    case OwnerPassword::Source::none:
      return false;
    case OwnerPassword::Source::environment:
      return secret_eq(candidate, password.secret());
    case OwnerPassword::Source::verifier:
      break;
  }
  if (cache.contains(password.secret(), candidate)) return true;
  // No value is different from false here: the candidate may still be right, and the caller has to
  // run the derivation.
  return std::nullopt;
}

boost::asio::awaitable<bool> check_owner_password(const OwnerPassword& password,
                                                  std::string candidate, CredentialCache& cache,
                                                  std::optional<boost::asio::any_io_executor> pool) {
  if (auto known = owner_password_known(password, candidate, cache)) co_return *known;
  // Used for both the derivation and the cache, so the pair remembered is the pair verified and
  // password is not read again after the co_await.
  const std::string verifier = password.secret();
  bool ok = false;
  if (pool) {
    // The candidate is copied rather than moved, because remember needs it after the job is done.
    VerifyJob job{verifier, candidate};
    ok = co_await async::run_blocking(*pool, std::move(job));
  } else {
    ok = verify_password(verifier, candidate);
  }
  if (ok) cache.remember(verifier, candidate);
  co_return ok;
}

}  // namespace corvanta::auth

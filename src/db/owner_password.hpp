#pragma once
// The owner password is kept only as a salted PBKDF2-HMAC-SHA256 verifier:
// "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>".
#include <string>
#include <string_view>

#include "db/settings.hpp"
#include "lib/result.hpp"

namespace corvanta {

inline constexpr int kPasswordIterations = 100000;

// True when the text has the verifier form (and sane parameters).
bool is_password_verifier(std::string_view stored);

// A new verifier with a fresh random salt; error when the OS random source fails.
Result<std::string> make_password_verifier(std::string_view password);

// Whether the candidate matches the stored verifier, compared in constant time.
// False when no password is stored.
bool verify_password(std::string_view stored, std::string_view candidate);
bool verify_owner_password(const CorvantaSettings& settings, std::string_view candidate);

}  // namespace corvanta

#pragma once
// Secrets and codes of the pairing: random identifiers in URL-safe base64
// without padding, the short user code people type, and the one hash under
// which tokens, sync tokens and device keys are stored.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta::v1 {

// RFC 4648 section 5 alphabet, no padding.
std::string base64url(std::span<const unsigned char> bytes);

// None when the system's random source fails: a predictable secret is
// never handed out.
std::optional<std::string> new_device_code();   // 24 random bytes, 32 characters
std::optional<std::string> new_secret_token();  // 32 random bytes, 43 characters
std::optional<std::string> new_short_id();      // 12 random bytes, 16 characters

inline constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kUserCodeLength = 8;

// 8 symbols of the alphabet, each equally likely; shorter only when the
// random source fails.
std::string generate_user_code();
// "ABCD-EFGH" for a raw code of more than four symbols.
std::string format_user_code(std::string_view raw);
// The ASCII letters and digits of typed text, upper-cased.
std::string normalize_user_code(std::string_view typed);

// SHA-256 of the text as 64 lower-case hex digits.
std::string hash_token(std::string_view text);

// Every byte other than an ASCII letter or digit as %XX.
std::string percent_encode_strict(std::string_view text);

}  // namespace corvanta::v1

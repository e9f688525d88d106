#pragma once
// Byte-class tests for host labels, info-hashes and node ids, and prefix
// tests without case. Bytes outside ASCII are in no class.
#include <optional>
#include <string_view>

namespace corvanta::auth {

// The all_ tests are true for the empty text.
bool all_hex_digits(std::string_view text);     // 0-9 a-f A-F
bool all_domain_chars(std::string_view text);   // a-z 0-9 - .
bool all_digits(std::string_view text);         // 0-9
bool all_base32_chars(std::string_view text);   // A-Z a-z 2-7
// True when some byte is not 0-9 or a-z; false for the empty text.
bool contains_non_alnum_lower(std::string_view text);

// The text starts with `prefix`, ASCII letters compared without case, and the
// cut after it falls on a UTF-8 character boundary.
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);
// The rest after such a prefix.
std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text,
                                                         std::string_view prefix);

// Starts with "http://" or "https://" in any case (not trimmed).
bool is_http_url(std::string_view text);

}  // namespace corvanta::auth

#pragma once
// The one form in which row operations store and look up info-hashes:
// 40 lower-case hex digits.
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::db {

// Trimmed, then 40 hex digits (any case) lowered, or 32 base32 letters (any
// case) turned into hex. Empty optional for anything else.
std::optional<std::string> row_hash(std::string_view text);

// True when the text, trimmed, is empty: the operations treat such a hash
// as "nothing to do".
bool blank_hash(std::string_view text);

inline constexpr const char* kInvalidHash = "invalid info-hash";

}  // namespace corvanta::db

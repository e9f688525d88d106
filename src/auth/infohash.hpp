#pragma once
// Info-hash text: 40 hex digits or 32 base32 letters, and magnet topics.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::auth {

// A BitTorrent version-1 info-hash.
using InfoHash = std::array<std::uint8_t, 20>;

// The 20 bytes of a trimmed 40-hex-digit (any case) or 32-character base32
// (RFC 4648 alphabet, any case, no padding) text; none for anything else.
std::optional<InfoHash> parse_infohash(std::string_view text);

// 40 lower-case hex digits.
std::string infohash_hex(const InfoHash& hash);

// parse_infohash, then the bytes in lower-case hex.
std::optional<std::string> canonical_infohash(std::string_view text);

// Like canonical_infohash, but also finds the hash of a magnet topic
// "urn:btih:" (marker in any case) inside the text.
std::optional<std::string> link_to_infohash(std::string_view text);

}  // namespace corvanta::auth

#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe one
// without.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvanta {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64url_unpadded(std::span<const std::uint8_t> bytes);
// Standard alphabet with padding, strictly: a length that is not a multiple
// of 4, a foreign character, data after padding or padding that hides set
// bits gives none.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace corvanta

#pragma once
// Hexadecimal text of bytes, and the value of one hex digit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace corvanta {

// Two lower-case digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(const unsigned char* data, std::size_t n) {
  return hex_lower(std::span<const std::uint8_t>(data, n));
}
// 0..15 for a digit of either case, else -1.
int hex_digit_value(char c);

}  // namespace corvanta

/*
 * Reduces the hex and base32 spellings of an info-hash to one lower-case hex key, so that both
 * reach the same database row; the trimmed length decides which spelling is tried.
 */
#include "db/row_hash.hpp"

#include <cstdint>

#include "lib/hex.hpp"
#include "lib/white_space.hpp"

namespace corvanta::db {

namespace {

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  // The digits follow the 26 letters, so '2' is 26 and '7' is 31; 0, 1, 8 and 9 are refused.
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::optional<std::string> row_hash(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() == 40) {
    for (char c : t)
      if (hex_digit_value(c) < 0) return std::nullopt;
    return ascii_lower(t);
  }
  if (t.size() == 32) {
    // 32 letters of 5 bits are exactly the 20 bytes of the hash.
    std::uint8_t bytes[20];
    std::uint32_t buffer = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : t) {
      int v = base32_value(c);
      if (v < 0) return std::nullopt;
      buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
      bits += 5;
      // For a text starting "BA" the values 1 and 0 make buffer 32 with 10 bits; shifting by 2
      // writes byte 8 and leaves 2 bits for the next one.
      if (bits >= 8) {
        bits -= 8;
        bytes[n++] = static_cast<std::uint8_t>(buffer >> bits);
        buffer &= (1u << bits) - 1;
      }
    }
    return hex_lower(bytes, n);
  }
  return std::nullopt;
}

bool blank_hash(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace corvanta::db

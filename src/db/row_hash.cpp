#include "db/row_hash.hpp"

#include <cstdint>

#include "lib/white_space.hpp"

namespace corvanta::db {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::optional<std::string> row_hash(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string_view t = trim_white_space(text);
  std::string out;
  if (t.size() == 40) {
    out.reserve(40);
    for (char c : t) {
      int v = hex_value(c);
      if (v < 0) return std::nullopt;
      out.push_back(kDigits[v]);
    }
    return out;
  }
  if (t.size() == 32) {
    // 32 letters of 5 bits are exactly the 20 bytes of the hash.
    std::uint32_t buffer = 0;
    int bits = 0;
    out.reserve(40);
    for (char c : t) {
      int v = base32_value(c);
      if (v < 0) return std::nullopt;
      buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
      bits += 5;
      while (bits >= 4) {
        bits -= 4;
        out.push_back(kDigits[(buffer >> bits) & 0xF]);
      }
    }
    return out;
  }
  return std::nullopt;
}

bool blank_hash(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace corvanta::db

/*
 * Turns user-supplied text into the 20 raw bytes of a torrent hash and back into one spelling, so
 * that the same hash given in hex or base32 ends up as the same string. The length picks the
 * format and the alphabet is checked after that. The link search tries the whole text first and a
 * marked topic second, both through the same parser. No state is kept.
 */
#include "auth/infohash.hpp"

#include "auth/char_class.hpp"
#include "lib/hex.hpp"
#include "lib/white_space.hpp"

namespace corvanta::auth {

namespace {

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  // The digits follow the letters: '7' gives 5 + 26 = 31.
  return c - '2' + 26;  // the caller has checked all_base32_chars
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::optional<InfoHash> parse_infohash(std::string_view text) {
  text = trim_white_space(text);
  InfoHash out{};
  if (text.size() == 40 && all_hex_digits(text)) {
    for (std::size_t i = 0; i < 20; ++i)
      out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) * 16 + hex_digit_value(text[2 * i + 1]));
    return out;
  }
  if (text.size() == 32 && all_base32_chars(text)) {
    // 32 characters of 5 bits are exactly 160 bits, most significant first.
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : text) {
      acc = (acc << 5) | static_cast<std::uint32_t>(base32_value(c));
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        // Two characters make 10 bits: the top 8 leave as the first byte and the mask below keeps
        // the other 2. After 32 characters n is 20 and no bits are left.
        out[n++] = static_cast<std::uint8_t>(acc >> bits);
        acc &= (1u << bits) - 1;
      }
    }
    return out;
  }
  return std::nullopt;
}

std::string infohash_hex(const InfoHash& hash) { return hex_lower(hash); }

std::optional<std::string> canonical_infohash(std::string_view text) {
  if (auto h = parse_infohash(text)) return infohash_hex(*h);
  return std::nullopt;
}

std::optional<std::string> link_to_infohash(std::string_view text) {
  if (auto h = canonical_infohash(text)) return h;
  std::string lower = ascii_lower(text);
  static constexpr std::string_view marker = "urn:btih:";
  auto at = lower.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // The offset comes from the lowered copy but cuts the original text, so lowering must keep every
  // byte in its place.
  std::string_view rest = text.substr(at + marker.size());
  std::size_t len = 0;
  while (len < rest.size() && is_ascii_alnum(rest[len])) ++len;
  return canonical_infohash(rest.substr(0, len));
}

}  // namespace corvanta::auth

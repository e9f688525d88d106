/*
 * Cleans the text that clients send about a device before it is stored. Missing or unusable input
 * gives an absent value, except for the label, which falls back to "TV". Labels, group names and
 * platforms are walked through chars_of(), so their limits count characters instead of bytes.
 */
#include "v1/device_input.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include "lib/white_space.hpp"
#include "v1/device_codes.hpp"

namespace corvanta::v1 {

namespace {

// The code points of valid UTF-8 text, each with its bytes; an invalid
// byte stands alone.
struct Char {
  std::uint32_t cp;
  std::string_view bytes;
};

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as single bytes, which keeps the reads
    // below inside it.
    if (i + n > s.size()) n = 1;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    // Each further byte adds six bits: for C3 A9, (3 << 6) | 0x29 = 0xE9.
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, s.substr(i, n)});
    i += n;
  }
  return out;
}

// Tests code points, not bytes, since bytes 0x80 to 0x9F also occur inside ordinary characters.
bool is_control(std::uint32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

// Trim, drop controls, keep the first 64 characters.
std::string trimmed_printable(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  for (const Char& ch : chars_of(trim_white_space(text))) {
    // Skipped before the count, so controls do not use up the 64.
    if (is_control(ch.cp)) continue;
    if (kept == 64) break;
    out.append(ch.bytes);
    ++kept;
  }
  return out;
}

}  // namespace

std::string clean_device_label(const std::optional<std::string>& text) {
  std::string out = trimmed_printable(text.value_or(std::string()));
  return out.empty() ? std::string("TV") : out;
}

std::optional<std::string> clean_group_name(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Trimmed again because a dropped control or the cut at 64 can leave white space at the end.
  std::string out(trim_white_space(trimmed_printable(*text)));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> clean_device_platform(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string lowered = ascii_lower(trim_white_space(*text));
  std::string out;
  std::size_t taken = 0;
  for (const Char& ch : chars_of(lowered)) {
    // Counts characters looked at, not kept: dropped ones use up the 24 too.
    if (taken++ == 24) break;
    // The cast can turn a larger code point into a letter, U+0161 into 'a', hence the test of
    // ch.cp below.
    char c = static_cast<char>(ch.cp);
    if (ch.cp < 128 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      out.push_back(c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> parse_device_kind(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string kind = ascii_lower(trim_white_space(*text));
  for (std::string_view k : {"tv", "desktop", "phone", "tablet", "other"})
    if (kind == k) return kind;
  // An unrecognised kind becomes absent, not "other".
  return std::nullopt;
}

std::optional<std::string> hash_device_key(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view key = trim_white_space(*text);
  // An unfit key is refused, not shortened, as an altered key would have a different hash.
  if (key.size() < 12 || key.size() > 64) return std::nullopt;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return hash_token(key);
}

}  // namespace corvanta::v1

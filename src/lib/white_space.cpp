/*
 * Decodes UTF-8 by hand and builds trimming, validation and repair on it. decode_at decides what
 * is well-formed: trim_white_space, is_valid_utf8 and utf8_lossy step forward by the length it
 * returns, and decode_before reuses it to step back. The trims return views into the caller's
 * bytes, so a result must not outlive them.
 */
#include "lib/white_space.hpp"

#include <cstdint>
#include <optional>

namespace corvanta {

namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes one well-formed UTF-8 sequence at `pos`; none when ill-formed.
std::optional<Decoded> decode_at(std::string_view s, std::size_t pos) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  std::size_t left = s.size() - pos;
  // Needs pos < s.size(): the lead byte is read before any length check.
  std::uint8_t b0 = b(0);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to the refusal.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    // A lower second byte would make an overlong form; after ED a higher one would make a
    // surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (left < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    std::uint8_t c = b(i);
    std::uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (c < min || c > max) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return Decoded{cp, len};
}

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Start of the code point that ends at `end` (exclusive), if well-formed.
std::optional<Decoded> decode_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    auto d = decode_at(s.substr(0, end), end - len);
    // The length must match, or the sequence stops short of `end`: for "A" and a stray 80, two
    // bytes back decodes "A" with length 1, so the result is none.
    if (d && d->len == len) return d;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_ascii(std::string_view text, std::string_view chars) {
  auto b = text.find_first_not_of(chars);
  // Past this check some byte is kept, so the search from the end must find one too.
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(chars);
  return text.substr(b, e - b + 1);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto d = decode_at(text, begin);
    if (!d || !is_unicode_space(d->cp)) break;
    begin += d->len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto d = decode_before(text, end);
    if (!d || !is_unicode_space(d->cp)) break;
    end -= d->len;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    if (!d) return false;
    i += d->len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto d = decode_at(bytes, i)) {
      out.append(bytes.substr(i, d->len));
      i += d->len;
      continue;
    }
    // One replacement for the longest prefix of a valid sequence, else one byte.
    std::size_t skip = 1;
    auto b0 = static_cast<std::uint8_t>(bytes[i]);
    // The length the lead byte promises bounds the skip. E2 82 41 skips two bytes, giving one mark
    // and then "A"; ED A0 80 stops at the narrowed second byte and gives three marks.
    std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    while (skip < want && i + skip < bytes.size()) {
      auto c = static_cast<std::uint8_t>(bytes[i + skip]);
      if (c < 0x80 || c > 0xBF) break;
      // The second byte has a narrower range for some lead bytes.
      if (skip == 1 && ((b0 == 0xE0 && c < 0xA0) || (b0 == 0xED && c > 0x9F) ||
                        (b0 == 0xF0 && c < 0x90) || (b0 == 0xF4 && c > 0x8F) || b0 > 0xF4))
        break;
      ++skip;
    }
    out.append("\xEF\xBF\xBD");
    i += skip;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Bytes of multi-byte sequences are 0x80 or above, so UTF-8 text stays intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace corvanta

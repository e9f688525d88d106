/*
 * Converts between bytes and Base64 text. Both encoders share one routine that differs by alphabet
 * and padding; the decoder reads the standard alphabet only and rejects input that encode could
 * not have produced with padding.
 */
#include "lib/base64.hpp"

namespace corvanta {

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> bytes, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8. Without
  // padding this is an upper bound.
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Missing bytes count as zero bits. The single byte 0x4D gives 0x4D0000, whose top two sextets
    // are 19 and 16: "TQ", or "TQ==" with padding.
    std::uint32_t n = static_cast<std::uint32_t>(bytes[i]) << 16;
    const std::size_t left = bytes.size() - i;
    if (left > 1) n |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (left > 2) n |= bytes[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (left > 1)
      out.push_back(alphabet[(n >> 6) & 63]);
    else if (pad)
      out.push_back('=');
    if (left > 2)
      out.push_back(alphabet[n & 63]);
    else if (pad)
      out.push_back('=');
  }
  return out;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlSafe, false);
}

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes and decodes to an empty string, not to none.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // Padding is accepted only in the last two places of the final group; elsewhere '=' falls
      // through to value(), which rejects it.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" gives 0x4D0000 and decodes to one byte. "TR==" gives 0x4D1000, whose low 16 bits are
    // not zero, so it is refused.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Padding must not hide set bits.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF))) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace corvanta

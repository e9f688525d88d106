/*
 * Converts info-hashes between raw bytes and hex text; input may use either case, output is
 * lower-case.
 */
#include "links/hex.hpp"

namespace cv::engine {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_hex40(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

std::string hash_to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Without the unsigned cast a byte from 0x80 up could give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string hash_to_hex(const HashBytes& bytes) {
  return hash_to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<HashBytes> hash_from_hex(std::string_view text) {
  // The length check keeps index 2 * i + 1 within the text, and the digit check rules out -1: "1f"
  // gives 1 * 16 + 15 = 31.
  if (!is_hex40(text)) return std::nullopt;
  HashBytes out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  return out;
}

}  // namespace cv::engine

/*
 * Makes the random secrets of the pairing and converts codes between their stored, displayed and
 * typed forms. Identifiers pass from random_id() through base64url(), while user codes are drawn
 * symbol by symbol from a smaller alphabet. Randomness comes from RAND_bytes, and callers must
 * check for its failure: an absent identifier or a short user code.
 */
#include "v1/device_codes.hpp"

#include <array>

#include <openssl/rand.h>

#include "db/credential_hash.hpp"

namespace corvanta::v1 {

namespace {

template <std::size_t N>
std::optional<std::string> random_id() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return base64url(bytes);
}

}  // namespace

std::string base64url(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The unpadded length, rounded up: 16 bytes give (64 + 2) / 3 = 22 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One left-over byte gives two characters, two give three, with the missing bits zero. The
  // single byte 0xFF becomes "_w": index 63, then 48.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = bytes[i] << 16;
    if (rest == 2) n |= bytes[i + 1] << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> new_device_code() { return random_id<24>(); }
std::optional<std::string> new_secret_token() { return random_id<32>(); }
std::optional<std::string> new_short_id() { return random_id<12>(); }

std::string generate_user_code() {
  std::string code;
  while (code.size() < kUserCodeLength) {
    // Twice as many bytes as symbols, so skipped ones seldom cost another round. A byte of 250 is
    // skipped; 35 gives 35 % 31 = 4, the letter E.
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) break;
    for (unsigned char b : bytes) {
      // 248 = 8 * 31: larger bytes would favour the first symbols.
      if (b < 248 && code.size() < kUserCodeLength) code.push_back(kUserCodeAlphabet[b % 31]);
    }
  }
  return code;
}

std::string format_user_code(std::string_view raw) {
  if (raw.size() <= 4) return std::string(raw);
  // Only split at the start of a character.
  if ((static_cast<unsigned char>(raw[4]) & 0xC0) == 0x80) return std::string(raw);
  return std::string(raw.substr(0, 4)) + "-" + std::string(raw.substr(4));
}

// Undoes format_user_code(): "abcd-efgh" becomes "ABCDEFGH". Characters outside the code alphabet,
// such as 0 or O, are kept and not mapped to look-alikes.
std::string normalize_user_code(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string hash_token(std::string_view text) { return credential_hash(text); }

std::string percent_encode_strict(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes above 127; 0xC3 becomes "%C3".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace corvanta::v1

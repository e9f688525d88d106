/*
 * Finds the info-hash of a .torrent by stepping over its bencoding without building a tree: the
 * helpers return just the offset past a value, or none when it is malformed. The top-level
 * dictionary is walked key by key, and the raw bytes of the info value are hashed as they stand,
 * since the hash is defined over exactly those bytes.
 */
#include "http_torrents/torrent_file_hash.hpp"

#include <openssl/evp.h>

#include <string_view>

#include "lib/hex.hpp"

namespace corvanta::http_torrents {
namespace {

// Nesting beyond this is no .torrent file; it also bounds the recursion.
constexpr int kBencodeDepthLimit = 64;

// The end of a byte string "<length>:<bytes>" starting at `at`.
std::optional<std::size_t> string_end(std::string_view s, std::size_t at) {
  // For "4:info" at 0 the digits give length 4, i stops on the colon at 1, and the result is 1 + 1
  // + 4 = 6.
  std::size_t length = 0;
  std::size_t i = at;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before each further digit, so a long run of digits ends here instead of overflowing
    // the multiplication.
    if (length > s.size()) return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(s[i] - '0');
  }
  if (i == at || i >= s.size() || s[i] != ':') return std::nullopt;
  // Written as a subtraction because i + 1 + length could wrap; i < s.size() holds here, so the
  // right side cannot.
  if (length > s.size() - i - 1) return std::nullopt;
  return i + 1 + length;
}

// The end of the bencoded value starting at `at`; none when it is malformed.
std::optional<std::size_t> value_end(std::string_view s, std::size_t at, int depth) {
  if (at >= s.size() || depth > kBencodeDepthLimit) return std::nullopt;
  const char c = s[at];
  if (c == 'i') {
    // Just the extent matters: "i42e" at 0 ends at 4, "ie" is refused, and the characters in
    // between are not checked.
    const auto e = s.find('e', at + 1);
    if (e == std::string_view::npos || e == at + 1) return std::nullopt;
    return e + 1;
  }
  if (c == 'l' || c == 'd') {
    std::size_t i = at + 1;
    while (i < s.size() && s[i] != 'e') {
      if (c == 'd') {
        auto key = string_end(s, i);
        if (!key) return std::nullopt;
        i = *key;
      }
      auto next = value_end(s, i, depth + 1);
      if (!next) return std::nullopt;
      i = *next;
    }
    if (i >= s.size()) return std::nullopt;
    return i + 1;
  }
  return string_end(s, at);
}

}  // namespace

std::optional<std::string> torrent_file_infohash(std::span<const std::uint8_t> torrent) {
  const std::string_view s(reinterpret_cast<const char*>(torrent.data()), torrent.size());
  if (s.empty() || s[0] != 'd') return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && s[i] != 'e') {
    auto key_end = string_end(s, i);
    if (!key_end) return std::nullopt;
    const std::string_view key = s.substr(i, *key_end - i);
    auto end = value_end(s, *key_end, 1);
    if (!end) return std::nullopt;
    // The key slice still carries its length prefix, hence "4:info" and not "info".
    if (key == "4:info") {
      if (s[*key_end] != 'd') return std::nullopt;
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      if (EVP_Digest(s.data() + *key_end, *end - *key_end, digest, &length, EVP_sha1(), nullptr) != 1 ||
          length != 20)
        return std::nullopt;
      return hex_lower(digest, length);
    }
    i = *end;
  }
  return std::nullopt;
}

}  // namespace corvanta::http_torrents

/*
 * Edits the URL as plain text and never parses it, so malformed input needs no error path. The
 * query values are blanked first and the userinfo password second, both in the same string; the
 * authority offsets are taken only after the query has been rewritten.
 */
#include "http_torrents/url_redaction.hpp"

#include <array>

#include "lib/percent.hpp"
#include "lib/white_space.hpp"

namespace corvanta::http_torrents {
namespace {

// Decoding comes before lower-casing, so "%4Bey" becomes "Key" and then "key". The whole name must
// match: "monkey" is left alone.
bool key_like(std::string_view raw_name) {
  static constexpr std::array<std::string_view, 5> names{"apikey", "api_key", "key", "token", "passkey"};
  const std::string name = ascii_lower(percent_decode_bytes(raw_name, true));
  for (std::string_view n : names)
    if (name == n) return true;
  return false;
}

// Blanks key-like values in the query text between `begin` and `end`.
void redact_query(std::string& out, std::size_t begin, std::size_t end) {
  std::string rebuilt;
  std::size_t pos = begin;
  // Separators and names are kept, so "a=1&key=x&b" becomes "a=1&key=&b"; a name without "=" has
  // no value to blank.
  while (pos <= end) {
    std::size_t amp = out.find('&', pos);
    if (amp == std::string::npos || amp > end) amp = end;
    std::string_view pair(out.data() + pos, amp - pos);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && key_like(pair.substr(0, eq)))
      rebuilt.append(pair.substr(0, eq + 1));
    else
      rebuilt.append(pair);
    if (amp == end) break;
    rebuilt.push_back('&');
    pos = amp + 1;
  }
  out.replace(begin, end - begin, rebuilt);
}

}  // namespace

std::string redact_url_secrets(std::string_view url) {
  std::string out(url);
  const std::size_t fragment = out.find('#');
  const std::size_t query = out.find('?');
  // npos is the largest size_t, so without a "#" any "?" passes this comparison.
  if (query != std::string::npos && query < fragment)
    redact_query(out, query + 1, fragment == std::string::npos ? out.size() : fragment);

  const std::size_t scheme_end = out.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::size_t authority_end = out.find_first_of("/?#", authority);
  if (authority_end == std::string::npos) authority_end = out.size();
  const std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= authority && at < authority_end) {
    const std::size_t colon = out.find(':', authority);
    // Without a colon this is npos, which is not below `at`; a colon after the "@" belongs to the
    // port. Neither case erases anything.
    if (colon < at) out.erase(colon + 1, at - colon - 1);
  }
  return out;
}

}  // namespace corvanta::http_torrents

/*
 * Byte tests by plain range comparison, independent of locale. The all_ tests run a character test
 * over the text through one private helper. Stripping a prefix and the URL test both go through
 * starts_with_ignore_case, so they share its case folding and its rule about character boundaries.
 */
#include "auth/char_class.hpp"

#include <algorithm>

namespace corvanta::auth {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
// Folds A-Z only, so the bytes of a multi-byte UTF-8 character have to match exactly.
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

template <class P>
bool all_of(std::string_view t, P p) {
  return std::all_of(t.begin(), t.end(), p);
}
}  // namespace

bool all_hex_digits(std::string_view text) {
  return all_of(text, [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool all_domain_chars(std::string_view text) {
  return all_of(text, [](char c) { return is_lower(c) || is_digit(c) || c == '-' || c == '.'; });
}

bool all_digits(std::string_view text) { return all_of(text, is_digit); }

bool all_base32_chars(std::string_view text) {
  return all_of(text, [](char c) { return is_upper(c) || is_lower(c) || (c >= '2' && c <= '7'); });
}

bool contains_non_alnum_lower(std::string_view text) {
  return !all_of(text, [](char c) { return is_digit(c) || is_lower(c); });
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  // A UTF-8 continuation byte right after the cut means it splits a character.
  if (text.size() > prefix.size() &&
      (static_cast<unsigned char>(text[prefix.size()]) & 0xC0) == 0x80)
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

std::optional<std::string_view> strip_prefix_ignore_case(std::string_view text,
                                                         std::string_view prefix) {
  if (!starts_with_ignore_case(text, prefix)) return std::nullopt;
  // The check above ensures the text is at least as long as the prefix, so substr cannot throw.
  // The result is a view into `text`, empty when nothing follows the prefix.
  return text.substr(prefix.size());
}

bool is_http_url(std::string_view text) {
  return starts_with_ignore_case(text, "http://") || starts_with_ignore_case(text, "https://");
}

}  // namespace corvanta::auth

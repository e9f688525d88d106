/*
 * Splits a form-encoded query into pairs and decodes both sides of each. form_pairs cuts the raw
 * text first and hands the pieces to form_decode, so an escaped separator stays data: "a%26b=c"
 * gives "a&b" and "c". form_decode in turn unescapes bytes and then repairs the UTF-8.
 */
#include "lib/percent.hpp"

#include "lib/hex.hpp"
#include "lib/white_space.hpp"

namespace corvanta {

std::string percent_decode_bytes(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_digit_value(text[i + 1]);
      int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // The decoded byte skips the plus rule and is not scanned again: "%2B" gives "+", and
        // "%2541" gives "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string form_decode(std::string_view text) {
  // Repair must come last, because one character may span several escapes.
  return utf8_lossy(percent_decode_bytes(text, true));
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      pairs.emplace_back(form_decode(piece), std::string{});
    else
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace corvanta

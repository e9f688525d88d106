/*
 * Byte-wise text helpers that hold no state and do not depend on the locale. Trimming, lowering
 * and URL encoding test plain ASCII ranges, so bytes from 0x80 up are never taken for letters or
 * spaces. The UTF-8 repair is the one function that looks at sequences of bytes: it copies whole
 * valid ones and puts a replacement character in place of broken ones.
 */
#include "util/text.hpp"

#include <algorithm>

namespace cv::engine {

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_space(std::string_view text) { return trim_with(text, is_ascii_space); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Gives one part more than there are separators, empty parts included: "a,,b" on a comma gives
// "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split_on(std::string_view text, char c) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(c, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that the shift below gives an index from 0 to 15: byte 0xE9 becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The search covers what this call has already appended, so a string repeated in the list is added
// once. It is linear for each string, which suits short lists.
void merge_unique(std::vector<std::string>& target, const std::vector<std::string>& list) {
  for (const auto& s : list)
    if (!s.empty() && std::find(target.begin(), target.end(), s) == target.end()) target.push_back(s);
}

std::string valid_utf8(std::string_view text) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Stays 0 for bytes that cannot start a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      // As with 0xE0 above, a lower second byte would be an overlong form; after 0xF4, one above
      // 0x8F would pass U+10FFFF.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // Maximal subpart: replace the longest valid prefix of a broken sequence once.
    std::size_t good = 1;
    bool complete = len != 0;
    if (len != 0) {
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) { complete = false; break; }
        const unsigned char b = p[i + k];
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) { complete = false; break; }
        ++good;
      }
    }
    if (complete) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Skips only the bytes that fitted, so the one that broke the sequence is read afresh: E2 82
      // 41 gives one replacement, then "A".
      i += good;
    }
  }
  return out;
}

}  // namespace cv::engine

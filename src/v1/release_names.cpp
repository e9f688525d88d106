/*
 * Reads free-form release names by lower-casing them and looking for known markers, or by
 * splitting them into word tokens and comparing these with the tokens of wanted titles.
 * Distinctive markers are searched as plain substrings, while short ones must stand alone as words
 * so that they do not match inside longer ones. Where several markers could apply, the order of
 * the checks decides which one is reported. The functions keep no state between calls.
 */
#include "v1/release_names.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace corvanta::v1 {

namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An occurrence of `word` with no ASCII letter or digit as the byte before
// or after it.
bool has_ascii_word(std::string_view text, std::string_view word) {
  // The search resumes one byte further, not after the word, so a blocked occurrence does not hide
  // a later one. For "4k", "4kids.4k" fails at the first place and matches at the second.
  for (auto pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    const bool before = pos > 0 && ascii_alnum(static_cast<unsigned char>(text[pos - 1]));
    const std::size_t end = pos + word.size();
    const bool after = end < text.size() && ascii_alnum(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

// ICU's UTF-8 macros give a negative value for ill-formed bytes; those count as separators here.
bool is_letter_or_digit(UChar32 c) { return c >= 0 && u_isalnum(c); }

// An occurrence of `word` with no Unicode letter or digit right before or
// after it.
bool has_unicode_word(std::string_view text, std::string_view word) {
  // Whole code points are decoded on both sides because the ASCII check sees the bytes of a
  // Cyrillic letter as a boundary and would find "ПО" inside a longer Cyrillic word.
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (auto pos = text.find(word); pos != std::string_view::npos; pos = text.find(word, pos + 1)) {
    bool blocked = false;
    if (pos > 0) {
      std::int32_t i = static_cast<std::int32_t>(pos);
      UChar32 c = 0;
      // Steps back from the start of the match to the code point that ends there; i is a copy, so
      // pos stays valid for the next search.
      U8_PREV(s, 0, i, c);
      blocked = is_letter_or_digit(c);
    }
    const auto end = static_cast<std::int32_t>(pos + word.size());
    if (!blocked && end < n) {
      std::int32_t i = end;
      UChar32 c = 0;
      U8_NEXT(s, i, n, c);
      blocked = is_letter_or_digit(c);
    }
    if (!blocked) return true;
  }
  return false;
}

// The text after the first four-digit group starting 19 or 20 that stands
// apart from other digits; the whole text without one.
std::string_view after_release_year(std::string_view text) {
  // Adding 4 to i, rather than subtracting it from the size, keeps texts shorter than four bytes
  // from wrapping around. "Film.2012.1080p" gives ".1080p"; in "20123" no group stands apart from
  // other digits, so the whole text comes back.
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    bool digits = true;
    for (std::size_t k = 0; k < 4; ++k) digits = digits && ascii_digit(static_cast<unsigned char>(text[i + k]));
    if (!digits) continue;
    if (i > 0 && ascii_digit(static_cast<unsigned char>(text[i - 1]))) continue;
    if (i + 4 < text.size() && ascii_digit(static_cast<unsigned char>(text[i + 4]))) continue;
    const std::string_view head = text.substr(i, 2);
    if (head == "19" || head == "20") return text.substr(i + 4);
  }
  return text;
}

// A token of exactly four ASCII digits: its value.
std::optional<std::uint32_t> four_digit_value(const std::string& token) {
  if (token.size() != 4) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned char c : token) {
    if (!ascii_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result independent of the host's settings; under a Turkish locale
  // "I" would become a dotless i and miss the ASCII markers.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> release_tokens(std::string_view text) {
  const std::string lower = unicode_lower(text);
  const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto n = static_cast<std::int32_t>(lower.size());
  std::vector<std::string> tokens;
  std::string current;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (is_letter_or_digit(c)) {
      // Copies the character's original bytes from the lower-cased text, so tokens stay UTF-8 and
      // compare byte by byte.
      current.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next token is
      // built.
      current.clear();
    }
  }
  // A token that runs to the end of the text has no separator after it to push it.
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

bool text_matches_titles(std::string_view text, const std::vector<std::string>& titles,
                         std::optional<std::uint32_t> year) {
  std::vector<std::string> have = release_tokens(text);
  if (have.empty()) return false;
  // Sorting serves the binary search below. It also means that word order and repeated words do
  // not matter in a match.
  std::sort(have.begin(), have.end());
  auto holds = [&](const std::string& t) { return std::binary_search(have.begin(), have.end(), t); };
  bool other_year = false;
  if (year) {
    for (const auto& t : have)
      if (auto v = four_digit_value(t); v && *v >= 1900 && *v <= 2100 && *v != *year) other_year = true;
    // The wanted year outweighs other numbers that look like years: for 2019, "1917 2019" still
    // matches the title "1917", while "1917 2018" does not.
    if (other_year && holds(std::to_string(*year))) other_year = false;
  }
  for (const auto& title : titles) {
    const auto wanted = release_tokens(title);
    // Without this skip a title made only of punctuation would match any text, since all_of is
    // true for an empty range.
    if (wanted.empty()) continue;
    if (!std::all_of(wanted.begin(), wanted.end(), holds)) continue;
    if (!other_year) return true;
  }
  return false;
}

std::optional<std::uint32_t> release_quality(std::string_view text) {
  const std::string t = unicode_lower(text);
  // Checked from the highest down, so a text naming both 2160p and 1080p gives 2160. The bare "4k"
  // has to stand alone, which keeps "4kids" out.
  if (contains(t, "2160") || has_ascii_word(t, "4k") || has_ascii_word(t, "uhd")) return 2160;
  if (contains(t, "1440")) return 1440;
  if (contains(t, "1080p") || contains(t, "1080i") || contains(t, "fullhd") || has_ascii_word(t, "1080") ||
      has_ascii_word(t, "fhd"))
    return 1080;
  if (contains(t, "720p") || contains(t, "720i") || contains(t, "hdrip") || has_ascii_word(t, "720")) return 720;
  if (contains(t, "480p") || contains(t, "dvdrip") || has_ascii_word(t, "480")) return 480;
  return std::nullopt;
}

std::optional<std::string> release_codec(std::string_view text) {
  const std::string t = unicode_lower(text);
  // The first family found wins: a text with both "hevc" and "x264" gives "hevc".
  if (contains(t, "hevc") || contains(t, "x265") || contains(t, "h265") || contains(t, "h.265")) return "hevc";
  if (contains(t, "av1")) return "av1";
  if (contains(t, "x264") || contains(t, "h264") || contains(t, "h.264") || contains(t, "avc")) return "h264";
  return std::nullopt;
}

std::optional<std::string> release_dynamic_range(std::string_view text) {
  const std::string t = unicode_lower(text);
  // Comes before the HDR checks because a release may name both: "DV HDR10" gives "DV". As a whole
  // word, "dv" does not match in "dvdrip".
  if (contains(t, "dolby vision") || contains(t, "dolby.vision") || contains(t, "dovi") || has_ascii_word(t, "dv"))
    return "DV";
  if (contains(t, "hlg")) return "HLG";
  // "hdr" must be a whole word, or "hdrip", a source kind that says nothing about range, would
  // count. Testing this before the bit depth makes "HDR 10bit" give "HDR10".
  if (contains(t, "hdr10") || has_ascii_word(t, "hdr")) return "HDR10";
  if (contains(t, "10bit") || contains(t, "10-bit")) return "10-bit";
  if (has_ascii_word(t, "sdr")) return "SDR";
  return std::nullopt;
}

bool has_track_kind_marker(std::string_view text) {
  const std::string lower = unicode_lower(text);
  // Words before the year usually belong to the title, so "The Original 2012 1080p" has no marker
  // while "Film 2012 Original" has one. The view points into lower, which must outlive it.
  const std::string_view examined = after_release_year(lower);
  for (std::string_view w : {"dub", "mvo", "dvo", "avo", "original", "оригинал", "дубляж", "sub", "subs", "subtitles",
                             "субтитры"})
    if (has_unicode_word(examined, w)) return true;
  // These are word stems, searched as substrings so that any grammatical ending matches.
  for (std::string_view part : {"многоголос", "двухголос", "одноголос", "авторск", "любительск"})
    if (contains(examined, part)) return true;
  // The abbreviations are looked up in the text as written, because in lower case "по" is a common
  // Russian preposition and would match ordinary titles.
  const std::string_view original = after_release_year(text);
  for (std::string_view w : {"ПМ", "ПД", "ПО", "ДБ", "ЛМ"})
    if (has_unicode_word(original, w)) return true;
  return false;
}

bool has_release_info(std::string_view text) {
  return release_quality(text) || release_codec(text) || release_dynamic_range(text) || has_track_kind_marker(text);
}

}  // namespace corvanta::v1

/*
 * Turns single values of indexer answers, such as sizes, hashes, qualities and counts, into
 * checked numbers and strings, and sends a whole answer to the reader of its flavour. The value
 * readers report unusable input as an empty optional instead of an error, so that a caller can go
 * on to the next place where the same fact may stand.
 */
#include <cmath>
#include <limits>

#include "auth/infohash.hpp"
#include "lib/percent.hpp"
#include "lib/white_space.hpp"
#include "search/parse.hpp"

namespace corvanta::search {
namespace {

// Upper-case Cyrillic letters (U+0410 to U+042F) lower-cased, for the
// Russian size units.
std::string lower_cyrillic(std::string text) {
  // In UTF-8 these letters are D0 90 to D0 AF. The first half keeps its lead byte: "Г" D0 93
  // becomes D0 B3. The second half moves to lead byte D1: "Т" D0 A2 becomes D1 82.
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    auto lead = static_cast<unsigned char>(text[i]);
    auto next = static_cast<unsigned char>(text[i + 1]);
    if (lead != 0xD0 || next < 0x90 || next > 0xAF) continue;
    if (next <= 0x9F) {
      text[i + 1] = static_cast<char>(next + 0x20);
    } else {
      text[i] = static_cast<char>(0xD1);
      text[i + 1] = static_cast<char>(next - 0x20);
    }
    // Steps over the second byte of the letter just changed.
    ++i;
  }
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  text = trim_white_space(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, as unsigned arithmetic would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit value; a digit 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> extract_info_hash(std::string_view raw) {
  const std::string_view text = trim_white_space(raw);
  if (text.empty()) return std::nullopt;
  // A bare hash is tried first; only then is the text searched as a link.
  if (auto whole = auth::canonical_infohash(text)) return whole;
  const std::string lower = ascii_lower(text);
  // The second marker also finds a "urn:btih:" without "xt=" in front, and gets its turn when the
  // first led to no valid hash.
  for (std::string_view marker : {std::string_view("xt=urn:btih:"), std::string_view("urn:btih:")}) {
    const auto at = lower.find(marker);
    if (at == std::string::npos) continue;
    const auto start = at + marker.size();
    const auto end = text.find_first_of("&# \"'", start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto hash = auth::canonical_infohash(piece)) return hash;
  }
  return std::nullopt;
}

std::optional<std::string> extract_info_hash(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return extract_info_hash(std::string_view(*text));
}

std::optional<std::uint64_t> magnet_exact_length(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto q = text->find('?');
  if (q == std::string::npos) return std::nullopt;
  for (const auto& [name, value] : form_pairs(std::string_view(*text).substr(q + 1))) {
    if (ascii_lower(name) != "xl") continue;
    auto n = parse_unsigned(value);
    // A zero or unreadable length does not end the search; a later "xl" may still count.
    if (n && *n > 0) return n;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> size_from_name(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == ',' || text[n] == '.')) ++n;
  if (n == 0) return std::nullopt;
  // The comma is read as a decimal point, never as a thousands separator: "1,46" is 1.46, while
  // "1,234.5" has two points and is refused below.
  std::string number(text.substr(0, n));
  for (char& c : number)
    if (c == ',') c = '.';
  // One optional point between digits, as a decimal number reads.
  const auto point = number.find('.');
  if (number.find('.', point == std::string::npos ? point : point + 1) != std::string::npos) return std::nullopt;
  if (number == ".") return std::nullopt;
  double value = 0;
  // stod throws when the number is out of range for a double; that becomes an empty result here.
  try {
    std::size_t used = 0;
    value = std::stod(number, &used);
    if (used != number.size()) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  // No unit means bytes, and KB and KiB both count as 1024. "1,46 GB" gives 1.46 * 1073741824,
  // rounded to 1567663063; "700 МБ" gives 734003200.
  const std::string unit = lower_cyrillic(ascii_lower(trim_white_space(text.substr(n))));
  double factor = 0;
  if (unit.empty() || unit == "b" || unit == "б") factor = 1;
  else if (unit == "kb" || unit == "kib" || unit == "кб") factor = 1024.0;
  else if (unit == "mb" || unit == "mib" || unit == "мб") factor = 1048576.0;
  else if (unit == "gb" || unit == "gib" || unit == "гб") factor = 1073741824.0;
  else if (unit == "tb" || unit == "tib" || unit == "тб") factor = 1099511627776.0;
  else return std::nullopt;
  const double bytes = std::round(value * factor);
  if (bytes == 0 || bytes > 18446744073709551616.0) return std::nullopt;
  // As a double this constant is exactly 2^64, one more than fits, and casting it would be
  // undefined. That single value is therefore clamped; larger ones were refused above.
  if (bytes >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

// Each class starts below its nominal height, so 1000 to 1399 count as 1080. Values from 360 to
// 399 come back unchanged, and those outside 360 to 4320 give nothing.
std::optional<std::uint32_t> quality_class(std::uint64_t v) {
  if (v < 360 || v > 4320) return std::nullopt;
  if (v >= 2000) return 2160;
  if (v >= 1400) return 1440;
  if (v >= 1000) return 1080;
  if (v >= 700) return 720;
  if (v >= 400) return 480;
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> dynamic_range_of(std::string_view videotype) {
  const std::string v = ascii_lower(trim_white_space(videotype));
  if (v == "dolby_vision" || v == "dolbyvision" || v == "dv") return "DV";
  if (v == "hdr10+" || v == "hdr10" || v == "hdr") return "HDR10";
  if (v == "hlg") return "HLG";
  if (v == "sdr") return "SDR";
  return std::nullopt;
}

Result<HitList, ParseFailed> parse_indexer_response(Flavour flavour, std::string_view body) {
  switch (flavour) {
    case Flavour::Jackett: return parse_jackett(body);
    case Flavour::Prowlarr: return parse_prowlarr(body);
    case Flavour::Torznab: return parse_torznab(body);
  }
  // Reached only for a value outside the enumeration.
  return err(ParseFailed{});
}

}  // namespace corvanta::search

/*
 * Reads a Range header in two ways over one splitter: a start hint that needs no file size, and a
 * full outcome once the size is known. Headers that cannot be used as a single byte range lead to
 * the whole file instead of an error; a well-formed range outside the file is unsatisfiable.
 */
#include "http_stream/range.hpp"

#include <charconv>
#include <limits>

#include "lib/white_space.hpp"

namespace corvanta::http_stream {
namespace {

// Capping at the signed maximum keeps both the cast and the negation in the hint from overflowing.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The spec of one range, split at its first "-"; none when the header holds
// no single "bytes=" range.
struct RangeParts {
  std::string_view first;
  std::string_view second;
};

enum class Split { NoPrefix, Several, NoDash, Ok };

Split split_range(std::string_view header, RangeParts& out) {
  std::string_view rest;
  if (header.starts_with("bytes="))
    rest = header.substr(6);
  else if (header.starts_with("BYTES="))
    rest = header.substr(6);
  else
    return Split::NoPrefix;
  // Several ranges are not served in parts; both callers treat this like an unusable header.
  if (rest.find(',') != std::string_view::npos) return Split::Several;
  rest = trim_white_space(rest);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return Split::NoDash;
  out.first = trim_white_space(rest.substr(0, dash));
  out.second = trim_white_space(rest.substr(dash + 1));
  return Split::Ok;
}

// Plain decimal digits only; none when empty, not a number or too large.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// A suffix range gives a negative number: "bytes=500-" hints 500 and "bytes=-500" hints -500. The
// flag says only that a header was there, even an unusable one.
RangeStartHint range_start_hint(std::optional<std::string_view> header) {
  if (!header || header->empty()) return {0, false};
  RangeParts parts;
  if (split_range(*header, parts) != Split::Ok) return {0, true};
  if (!parts.first.empty()) {
    auto n = parse_unsigned(parts.first);
    if (!n) return {0, true};
    return {static_cast<std::int64_t>(std::min(*n, kMaxOffset)), true};
  }
  auto n = parse_unsigned(parts.second);
  if (!n || *n == 0) return {0, true};
  return {-static_cast<std::int64_t>(std::min(*n, kMaxOffset)), true};
}

RangeOutcome parse_range(std::optional<std::string_view> header, std::uint64_t size) {
  if (!header || header->empty()) return RangeOutcome::full();
  RangeParts parts;
  if (split_range(*header, parts) != Split::Ok) return RangeOutcome::full();
  if (!parts.first.empty()) {
    auto t = parse_unsigned(parts.first);
    if (!t) return RangeOutcome::full();
    // Also covers size 0, so size - 1 below cannot wrap around. With size 1000, "bytes=200-" gives
    // 200 to 999 and "bytes=900-2000" is cut to 900 to 999.
    if (*t >= size) return RangeOutcome::unsatisfiable();
    if (parts.second.empty()) return RangeOutcome::partial(*t, size - 1);
    auto u = parse_unsigned(parts.second);
    if (!u || *u < *t) return RangeOutcome::full();
    return RangeOutcome::partial(*t, std::min(*u, size - 1));
  }
  auto n = parse_unsigned(parts.second);
  if (!n) return RangeOutcome::full();
  if (size == 0 || *n == 0) return RangeOutcome::unsatisfiable();
  // A suffix longer than the file means all of it: with size 1000, "bytes=-300" gives 700 to 999
  // and "bytes=-2000" gives 0 to 999.
  return RangeOutcome::partial(*n > size ? 0 : size - *n, size - 1);
}

}  // namespace corvanta::http_stream

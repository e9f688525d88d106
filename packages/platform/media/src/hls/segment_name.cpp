/*
 * Converts between a segment's index and its file name: the writer pads to five digits, while the
 * parser takes any number of them, so "seg-7.m4s" and "seg-00007.m4s" both give 7.
 */
#include "hls/segment_name.hpp"

#include <charconv>
#include <cstdio>

namespace corvanta::media {

std::optional<std::int64_t> parse_segment_name(std::string_view name) {
  constexpr std::string_view prefix = "seg-", suffix = ".m4s";
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix)
    return std::nullopt;
  const auto digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // from_chars reads a leading minus into a signed value, so "seg--5.m4s" has to be refused here.
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string segment_file_name(std::uint64_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "seg-%05llu.m4s", static_cast<unsigned long long>(index));
  return buf;
}

}  // namespace corvanta::media

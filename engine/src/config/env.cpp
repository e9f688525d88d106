/*
 * Reads environment variables as text or as 64-bit integers. Every reader goes through
 * engine_env_text, so an empty variable takes the fallback everywhere. The two integer readers
 * share parse_env_integer and differ in whether a bad value is passed over silently or recorded
 * for the caller.
 */
#include "config/env.hpp"

#include <cstdlib>
#include <limits>

namespace cv::engine {

std::optional<std::string> engine_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string engine_env_text_or(const char* name, std::string_view fallback) {
  auto text = engine_env_text(name);
  return text ? *text : std::string(fallback);
}

std::optional<std::int64_t> parse_env_integer(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t digits_start = i;
  // Accumulate as a negative number: its range holds the positive one.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t acc = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // The remaining digits are still consumed, so trailing text after an oversized number is still
    // rejected.
    if (saturated) continue;
    // Division truncates towards zero, so this is the exact limit for acc * 10 - digit. With acc
    // at -922337203685477580, digit 8 lands on the minimum and digit 9 saturates.
    if (acc < (kMin + digit) / 10) {
      saturated = true;
      continue;
    }
    acc = acc * 10 - digit;
  }
  if (i == digits_start || i != text.size()) return std::nullopt;
  if (saturated) return negative ? kMin : kMax;
  if (negative) return acc;
  // The minimum has no positive counterpart, so 9223372036854775808 yields the maximum instead of
  // an overflowing negation.
  return acc == kMin ? kMax : -acc;
}

std::int64_t engine_env_integer(const char* name, std::int64_t fallback) {
  auto text = engine_env_text(name);
  if (!text) return fallback;
  return parse_env_integer(*text).value_or(fallback);
}

std::int64_t engine_env_count(const char* name, std::int64_t fallback,
                              std::vector<std::string>& bad) {
  auto text = engine_env_text(name);
  if (!text) return fallback;
  auto value = parse_env_integer(*text);
  if (!value || *value < 0) {
    bad.emplace_back(name);
    return fallback;
  }
  return *value;
}

}  // namespace cv::engine

/*
 * Turns raw environment text into typed settings. The env_ readers go through env_text first, so
 * blank or invalid text behaves like an unset variable and yields the fallback, while text that is
 * present but wrong yields an error naming the variable. The list parsers share for_each_item,
 * which trims items and leaves dropping empty ones to its callback. The functions hold no state
 * and can be called in any order.
 */
#include "config/env_rules.hpp"

#include <limits>

#include "lib/white_space.hpp"

namespace corvanta::config_detail {

namespace {

// Returns a view into the argument: "..example.com." gives "example.com", and text made only of
// dots gives an empty view.
std::string_view strip_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Calls f at least once, even for an empty value, and passes empty items on: "a,,b" gives "a", ""
// and "b". There is no way to stop early.
template <class F>
void for_each_item(std::string_view value, F&& f) {
  for (;;) {
    auto comma = value.find(',');
    f(trim_white_space(value.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

std::string invalid(std::string_view name, std::string_view text) {
  return "invalid " + std::string(name) + ": " + std::string(text);
}

}  // namespace

std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto raw = env(name);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string_view t = trim_white_space(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::uint64_t> parse_u64_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a digit 5 passes and
    // gives the largest 64-bit value, while for 6 the bound drops to 1844674407370955160 and the
    // text is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::uint16_t, std::string> env_port(const EnvLookup& env, std::string_view name,
                                            std::uint16_t fallback) {
  auto text = env_text(env, name);
  if (!text) return fallback;
  auto v = parse_u64_digits(*text);
  if (!v || *v > 65535) return err(invalid(name, *text));
  // Zero gets its own message because it is a well-formed number that cannot serve as a port;
  // 70000 is reported as invalid above.
  if (*v == 0) return err(std::string(name) + " must be 1..=65535");
  return static_cast<std::uint16_t>(*v);
}

Result<std::uint64_t, std::string> env_u64_in_range(const EnvLookup& env, std::string_view name,
                                                    std::uint64_t fallback, std::uint64_t min,
                                                    std::uint64_t max) {
  auto text = env_text(env, name);
  // The fallback is returned without a range check, so callers must pass one that lies within min
  // and max.
  if (!text) return fallback;
  auto v = parse_u64_digits(*text);
  if (!v || *v < min || *v > max) return err(invalid(name, *text));
  return *v;
}

bool env_flag(const EnvLookup& env, std::string_view name) {
  auto text = env_text(env, name);
  return text && (*text == "1" || *text == "true" || *text == "TRUE");
}

Result<std::vector<IpAddress>, std::string> parse_proxy_list(std::string_view value) {
  std::vector<IpAddress> out;
  // Lets switch words such as "true" or "0" through as "no addresses" instead of failing on them.
  if (value.find_first_of(".:") == std::string_view::npos) return out;
  std::string bad;
  for_each_item(value, [&](std::string_view item) {
    // Once an item has failed, the rest are skipped, so the error names the first bad one.
    if (item.empty() || !bad.empty()) return;
    if (auto ip = parse_ip_address(item))
      out.push_back(*ip);
    else
      bad = std::string(item);
  });
  if (!bad.empty()) return err(invalid("TRUST_PROXY", bad));
  return out;
}

std::vector<std::string> split_host_list(std::string_view value) {
  std::vector<std::string> out;
  for_each_item(value, [&](std::string_view item) {
    item = strip_dots(item);
    if (!item.empty()) out.push_back(ascii_lower(item));
  });
  return out;
}

std::vector<std::string> split_url_list(std::string_view value) {
  std::vector<std::string> out;
  for_each_item(value, [&](std::string_view item) {
    if (!item.empty()) out.emplace_back(item);
  });
  return out;
}

std::optional<std::string> coordinator_url_from_env(const std::optional<std::string>& value) {
  if (!value) return std::string(kDefaultCoordinatorUrl);
  std::string lower = ascii_lower(*value);
  if (lower == "off" || lower == "none" || lower == "0" || lower == "false") return std::nullopt;
  // Only the comparison uses the lower-cased copy; the address goes back with its case kept.
  return *value;
}

std::string direct_domain_from_env(const std::optional<std::string>& value) {
  if (value) {
    // A value of nothing but dots is empty after stripping and falls through to the built-in
    // domain.
    std::string d = ascii_lower(strip_dots(*value));
    if (!d.empty()) return d;
  }
  return std::string(kDefaultDirectDomain);
}

}  // namespace corvanta::config_detail

#pragma once
// Reading rules shared by the configuration's variables (internal).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/server_config.hpp"
#include "lib/result.hpp"

namespace corvanta::config_detail {

// Trimmed value; unset, invalid or blank after trimming gives none.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);

Result<std::uint16_t, std::string> env_port(const EnvLookup& env, std::string_view name,
                                            std::uint16_t fallback);

Result<std::uint64_t, std::string> env_u64_in_range(const EnvLookup& env, std::string_view name,
                                                    std::uint64_t fallback, std::uint64_t min,
                                                    std::uint64_t max);

// True only for "1", "true" or "TRUE".
bool env_flag(const EnvLookup& env, std::string_view name);

// Plain unsigned decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_u64_digits(std::string_view text);

// Host list: items trimmed, dots stripped at both ends, lower-cased, empties dropped.
std::vector<std::string> split_host_list(std::string_view value);
// TRUST_PROXY naming proxies: comma-separated IP addresses. A value that
// names no address (no "." or ":") gives an empty list; one that does and
// holds an item that is not an address is an error.
Result<std::vector<IpAddress>, std::string> parse_proxy_list(std::string_view value);
// URL list: items trimmed, empties dropped, case kept.
std::vector<std::string> split_url_list(std::string_view value);

// Coordinator URL from its trimmed value: none gives the built-in one, the
// words off/none/0/false (any case) switch it off.
std::optional<std::string> coordinator_url_from_env(const std::optional<std::string>& value);

// Direct domain: dots stripped at both ends, lower-cased; built-in when empty.
std::string direct_domain_from_env(const std::optional<std::string>& value);

}  // namespace corvanta::config_detail

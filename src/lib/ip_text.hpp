#pragma once
// IP address text: strict parsing (dotted-decimal IPv4, standard IPv6 text)
// and the canonical text form. No name resolution.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

struct IpAddress {
  enum class Family { v4, v6 };
  Family family = Family::v4;
  // IPv4 uses the first 4 bytes.
  std::array<std::uint8_t, 16> bytes{};

  // Canonical text ("192.168.1.5", "fe80::1").
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

std::optional<IpAddress> parse_ipv4(std::string_view text);
std::optional<IpAddress> parse_ipv6(std::string_view text);
// IPv4 first, then IPv6.
std::optional<IpAddress> parse_ip_address(std::string_view text);

}  // namespace corvanta

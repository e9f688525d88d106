#pragma once
// Derived values the device API shows for stored device rows.
#include <optional>
#include <string>

#include <utility>  // before Asio (g++ 12)

#include "db/device_text.hpp"
#include "lib/ip_text.hpp"
#include "lib/white_space.hpp"
#include "net_guard/address.hpp"

namespace corvanta {

// Absent when there is no text or, trimmed, it is not an IPv4 or IPv6
// address; otherwise whether the address counts as local network.
inline std::optional<bool> ip_text_is_lan(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto ip = parse_ip_address(trim_white_space(*text));
  if (!ip) return std::nullopt;
  net_guard::address addr;
  if (ip->family == IpAddress::Family::v4) {
    addr = net_guard::address_v4({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]});
  } else {
    addr = net_guard::address_v6(ip->bytes);
  }
  return net_guard::is_lan_peer(addr, std::nullopt);
}

}  // namespace corvanta

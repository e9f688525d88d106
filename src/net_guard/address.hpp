#pragma once
// Address classification for outbound targets and inbound peers.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>

namespace corvanta::net_guard {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// True when an IPv4 target is forbidden; loopback, shared and private ranges
// pass only with allow_private.
bool is_blocked_ipv4(const address_v4& ip, bool allow_private);

// True when an IPv4 or IPv6 target is forbidden. IPv4-mapped and
// IPv4-compatible IPv6 forms are judged as the IPv4 address they carry.
bool is_blocked_ip(const address& ip, bool allow_private);

// Standard text: dotted IPv4; RFC 5952 IPv6 (lower-case hex, the longest run
// of zero groups compressed, dotted form only for ::ffff:a.b.c.d), no scope.
std::string address_text(const address& ip);

// ::ffff:a.b.c.d becomes a.b.c.d; anything else is returned unchanged.
address canonical_ip(const address& ip);

// Keeps the first `groups` 16-bit groups of an IPv6 address, zeroing the
// rest; IPv4 addresses and groups >= 8 return the address unchanged.
address ipv6_prefix(const address& ip, unsigned groups);

// Whether a peer belongs to the local network. `local` is the connection's
// local address, when known: it lets a peer in the same IPv6 /64 count.
bool is_lan_peer(const address& peer, const std::optional<address>& local);

}  // namespace corvanta::net_guard

#include "net_guard/address.hpp"

#include <array>
#include <cstdint>

namespace corvanta::net_guard {
namespace {

bool in_v4(std::uint32_t ip, std::uint32_t net, unsigned bits) {
  // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

using Bytes16 = address_v6::bytes_type;

bool in_v6(const Bytes16& ip, const Bytes16& net, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // The low byte of the shifted value has its top take bits set. For a /10, byte 0 is compared
    // whole with 0xFF; byte 1 takes 2 bits, giving 0x3FC0 and so 0xC0.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((ip[i] & mask) != (net[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// Groups left out at the end stay zero, so v6({0xfe80}) is fe80::. At most eight groups fit.
Bytes16 v6(std::initializer_list<std::uint16_t> groups) {
  Bytes16 b{};
  unsigned i = 0;
  for (std::uint16_t g : groups) {
    b[i++] = static_cast<std::uint8_t>(g >> 8);
    b[i++] = static_cast<std::uint8_t>(g & 0xFF);
  }
  return b;
}

bool first_96_zero(const Bytes16& b) {
  for (unsigned i = 0; i < 12; ++i)
    if (b[i] != 0) return false;
  return true;
}

address_v4 last_32(const Bytes16& b) {
  return address_v4(address_v4::bytes_type{b[12], b[13], b[14], b[15]});
}

struct V6Range {
  Bytes16 net;
  unsigned bits;
};

const std::array<V6Range, 10>& always_blocked_v6() {
  static const std::array<V6Range, 10> ranges{{
      {v6({0xff00}), 8},                         // multicast
      {v6({0x0100, 0, 0, 0}), 64},               // discard
      {v6({0x2001, 0xdb8}), 32},                 // documentation
      {v6({0x2001, 0}), 32},                     // Teredo
      {v6({0xfe80}), 10},                        // link-local
      {v6({0xfd00, 0x0ec2}), 32},                // cloud metadata
      {v6({0x2002}), 16},                        // 6to4
      {v6({0x64, 0xff9b, 0, 0, 0, 0}), 96},      // NAT64
      {v6({0x64, 0xff9b, 0x1}), 48},             // local NAT64
      {v6({}), 128},                             // unspecified
  }};
  return ranges;
}

bool is_blocked_v6(const address_v6& ip, bool allow_private) {
  const Bytes16 b = ip.to_bytes();
  if (ip.is_v4_mapped()) return is_blocked_ipv4(last_32(b), allow_private);
  const bool unspecified = ip.is_unspecified();
  const bool loopback = ip.is_loopback();
  if (first_96_zero(b) && !unspecified && !loopback) return is_blocked_ipv4(last_32(b), allow_private);
  // Runs before the private test: fd00:ec2::/32 lies inside fc00::/7 and would otherwise open with
  // allow_private.
  for (const V6Range& r : always_blocked_v6())
    if (in_v6(b, r.net, r.bits)) return true;
  if (loopback || in_v6(b, v6({0xfc00}), 7)) return !allow_private;
  return false;
}

}  // namespace

bool is_blocked_ipv4(const address_v4& ip, bool allow_private) {
  const std::uint32_t a = ip.to_uint();
  if (in_v4(a, v4(0, 0, 0, 0), 8) || in_v4(a, v4(224, 0, 0, 0), 4) || in_v4(a, v4(240, 0, 0, 0), 4) ||
      in_v4(a, v4(169, 254, 0, 0), 16) || in_v4(a, v4(198, 18, 0, 0), 15))
    return true;
  if (in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(100, 64, 0, 0), 10) || in_v4(a, v4(10, 0, 0, 0), 8) ||
      in_v4(a, v4(172, 16, 0, 0), 12) || in_v4(a, v4(192, 168, 0, 0), 16))
    return !allow_private;
  return false;
}

bool is_blocked_ip(const address& ip, bool allow_private) {
  if (ip.is_v4()) return is_blocked_ipv4(ip.to_v4(), allow_private);
  return is_blocked_v6(ip.to_v6(), allow_private);
}

std::string address_text(const address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  const Bytes16 b = ip.to_v6().to_bytes();
  if (ip.to_v6().is_v4_mapped()) return "::ffff:" + last_32(b).to_string();
  std::uint16_t g[8];
  for (unsigned i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a single zero group is not
    // compressed: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Stops on the run's last group, since the loop's own ++i steps past it.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    char buf[5];
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (g[i] >> shift) & 0xF;
      // Drops leading zeros but keeps the last digit, so 0x0db8 gives db8 and a zero group gives
      // 0.
      if (d != 0 || started || shift == 0) buf[n++] = hex[d], started = true;
    }
    out.append(buf, n);
  }
  return out;
}

address canonical_ip(const address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return last_32(ip.to_v6().to_bytes());
  return ip;
}

address ipv6_prefix(const address& ip, unsigned groups) {
  if (!ip.is_v6() || groups >= 8) return ip;
  Bytes16 b = ip.to_v6().to_bytes();
  for (unsigned i = groups * 2; i < 16; ++i) b[i] = 0;
  return address_v6(b);
}

bool is_lan_peer(const address& peer_in, const std::optional<address>& local) {
  const address peer = canonical_ip(peer_in);
  if (peer.is_v4()) {
    const std::uint32_t a = peer.to_v4().to_uint();
    return in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(10, 0, 0, 0), 8) || in_v4(a, v4(172, 16, 0, 0), 12) ||
           in_v4(a, v4(192, 168, 0, 0), 16) || in_v4(a, v4(169, 254, 0, 0), 16);
  }
  const Bytes16 b = peer.to_v6().to_bytes();
  if (in_v6(b, v6({0xff00}), 8)) return false;
  if (peer.to_v6().is_unspecified()) return false;
  if (in_v6(b, v6({0xfe80}), 10) || in_v6(b, v6({0xfc00}), 7)) return true;
  if (peer.to_v6().is_loopback()) return true;
  if (!local) return false;
  const address mine = canonical_ip(*local);
  // An unspecified local address has an all-zero prefix, which would match peers such as ::5.
  if (!mine.is_v6() || mine.to_v6().is_unspecified()) return false;
  // Both sides are rebuilt from their bytes, which drops any scope id from the comparison;
  // 2001:db8:1:2::5 and 2001:db8:1:2::9 match.
  return ipv6_prefix(mine, 4) == ipv6_prefix(peer, 4);
}

}  // namespace corvanta::net_guard

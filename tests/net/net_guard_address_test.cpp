// Address classification: forbidden outbound targets and local-network peers.
#include <gtest/gtest.h>

#include "net_guard/address.hpp"

namespace corvanta::net_guard {
namespace {

// make_address throws on malformed text, so a mistyped table entry fails the test instead of being
// classified.
address ip(const char* text) { return boost::asio::ip::make_address(text); }

// Holds the expected verdict for both settings. Allowing private targets can only lift a refusal,
// so no row is passed when plain and refused when private.
struct BlockCase {
  const char* ip;
  bool blocked_plain;    // allow_private false
  bool blocked_private;  // allow_private true
};

TEST(NetGuardAddress, ForbiddenTargetsFollowTheRangeTables) {
  const BlockCase cases[] = {
      // IPv4, always refused
      {"0.0.0.0", true, true},
      {"0.255.1.1", true, true},
      {"224.0.0.1", true, true},
      {"239.255.255.255", true, true},
      {"240.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"169.254.169.254", true, true},
      {"198.18.0.1", true, true},
      {"198.19.255.255", true, true},
      // IPv4, refused unless private targets are allowed
      {"127.0.0.1", true, false},
      {"127.255.0.9", true, false},
      {"100.64.0.1", true, false},
      {"100.127.255.255", true, false},
      {"10.0.0.1", true, false},
      {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},
      {"192.168.1.1", true, false},
      // IPv4 neighbours of those ranges pass
      {"100.128.0.1", false, false},
      {"172.32.0.1", false, false},
      {"198.20.0.1", false, false},
      {"169.255.0.1", false, false},
      {"93.184.216.34", false, false},
      {"223.255.255.255", false, false},
      // IPv4 carried in IPv6
      {"::ffff:10.0.0.1", true, false},
      {"::ffff:169.254.169.254", true, true},
      {"::ffff:93.184.216.34", false, false},
      {"::a00:1", true, false},
      {"::7f00:1", true, false},
      {"::5db8:d822", false, false},
      // IPv6, always refused
      {"::", true, true},
      {"ff02::1", true, true},
      {"100::1", true, true},
      {"2001::1", true, true},
      {"2001:db8::1", true, true},
      {"fe80::1", true, true},
      {"febf::1", true, true},
      {"fd00:ec2::254", true, true},
      {"2002:c000:204::1", true, true},
      {"64:ff9b::a00:1", true, true},
      {"64:ff9b:1::1", true, true},
      // IPv6, refused unless private targets are allowed
      {"::1", true, false},
      {"fc00::1", true, false},
      {"fd12:3456::1", true, false},
      // IPv6 that passes
      {"2001:4860::8888", false, false},
      {"2a00:1450::1", false, false},
      {"100:0:0:1::1", false, false},
  };
  for (const BlockCase& c : cases) {
    EXPECT_EQ(is_blocked_ip(ip(c.ip), false), c.blocked_plain) << c.ip;
    EXPECT_EQ(is_blocked_ip(ip(c.ip), true), c.blocked_private) << c.ip;
    if (ip(c.ip).is_v4()) {
      EXPECT_EQ(is_blocked_ipv4(ip(c.ip).to_v4(), false), c.blocked_plain) << c.ip;
    }
  }
}

TEST(NetGuardAddress, CanonicalIpAndPrefix) {
  EXPECT_EQ(canonical_ip(ip("::ffff:192.168.0.7")), ip("192.168.0.7"));
  // Only the ::ffff: form is unwrapped. ::a00:1 stays IPv6 here, although the blocking rules read
  // it as 10.0.0.1.
  EXPECT_EQ(canonical_ip(ip("::a00:1")), ip("::a00:1"));
  EXPECT_EQ(canonical_ip(ip("10.1.2.3")), ip("10.1.2.3"));
  // The number counts 16-bit groups to keep: 4 gives the /64 and 3 the /48. Values of 8 and above
  // return the address unchanged.
  EXPECT_EQ(ipv6_prefix(ip("2001:db8:1:2:3:4:5:6"), 4), ip("2001:db8:1:2::"));
  EXPECT_EQ(ipv6_prefix(ip("2001:db8:1:2:3:4:5:6"), 3), ip("2001:db8:1::"));
  EXPECT_EQ(ipv6_prefix(ip("2001:db8:1:2:3:4:5:6"), 8), ip("2001:db8:1:2:3:4:5:6"));
  EXPECT_EQ(ipv6_prefix(ip("2001:db8:1:2:3:4:5:6"), 9), ip("2001:db8:1:2:3:4:5:6"));
}

struct LanCase {
  const char* peer;
  const char* local;  // nullptr: unknown
  bool lan;
};

TEST(NetGuardAddress, LanPeers) {
  const LanCase cases[] = {
      {"127.0.0.1", nullptr, true},
      {"10.9.8.7", nullptr, true},
      {"172.20.1.1", nullptr, true},
      {"192.168.100.1", nullptr, true},
      {"169.254.3.3", nullptr, true},
      {"100.64.1.1", nullptr, false},
      {"93.184.216.34", nullptr, false},
      {"::ffff:192.168.1.2", nullptr, true},
      {"::ffff:93.184.216.34", nullptr, false},
      {"ff02::1", "ff02::2", false},
      {"::", "::", false},
      {"fe80::1234", nullptr, true},
      {"fd12::1", nullptr, true},
      {"::1", nullptr, true},
      // a global IPv6 peer counts only in the local address's /64
      {"2001:470:1:2::99", "2001:470:1:2::1", true},
      {"2001:470:1:3::99", "2001:470:1:2::1", false},
      {"2001:470:1:2::99", nullptr, false},
      {"2001:470:1:2::99", "192.168.1.1", false},
      {"2001:470:1:2::99", "::ffff:192.168.1.1", false},
      {"::", "2001:470:1:2::1", false},
      {"2001:470:1:2::99", "::", false},
  };
  for (const LanCase& c : cases) {
    // Stays empty for a null entry, which stands for an unknown local address.
    std::optional<address> local;
    if (c.local) local = ip(c.local);
    EXPECT_EQ(is_lan_peer(ip(c.peer), local), c.lan) << c.peer << " local " << (c.local ? c.local : "-");
  }
}

}  // namespace
}  // namespace corvanta::net_guard

namespace corvanta::net_guard {
namespace {

TEST(NetGuardAddress, StandardText) {
  // The longest run of zero groups is shortened, so 2001:0:0:1:0:0:0:1 becomes 2001:0:0:1::1. Of
  // two equal runs the first is taken, and a single zero group is written out as 0. Hex digits
  // come out in lower case without leading zeros, and mapped addresses keep their dotted part.
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::", "::"},
      {"::1", "::1"},
      {"::a00:1", "::a00:1"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {"FD00:0EC2:0:0:0:0:0:0254", "fd00:ec2::254"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"fe80::", "fe80::"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(address_text(ip(in)), out) << in;
}

}  // namespace
}  // namespace corvanta::net_guard

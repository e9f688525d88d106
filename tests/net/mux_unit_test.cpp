// Admission limits over simulated peer addresses, the activity rules with
// fake clocks, and the certificate holder's messages.
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "mux/activity.hpp"
#include "mux/cert_resolver.hpp"
#include "mux/peer_limiter.hpp"
#include "net/mux_test_support.hpp"
#include "net_guard/address.hpp"

namespace corvanta::mux {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;

// Builds each limiter with the real is_lan_peer rule, so the tests check address classification
// and counting together. Each call returns a fresh limiter, and no count carries over from one
// test to the next.
std::shared_ptr<PeerLimiter> real_limiter() {
  return PeerLimiter::create(net_guard::is_lan_peer);
}

// IPv4 address number i of a /16 base like "203.0.", or IPv6 suffix form.
address v4(const std::string& base16, int i) {
  return make_address(base16 + std::to_string(i / 256) + "." + std::to_string(i % 256));
}

struct FillCase {
  const char* name;
  // Several entries can fill one wider key together: 40 from one address and 24 from another make
  // 64 in their common /64.
  std::vector<std::pair<std::string, int>> fill;  // address, connections held
  std::string probe;
  bool admitted;
};

// Each row first holds the fill connections and then asks for one more, so a fill of 63 tests the
// 64th connection and a fill of 64 tests the 65th.
TEST(PeerAdmission, LimitsOverAddressTable) {
  const std::vector<FillCase> cases = {
      {"64th from one public IPv4 is served", {{"203.0.113.5", 63}}, "203.0.113.5", true},
      {"65th from one public IPv4 is refused", {{"203.0.113.5", 64}}, "203.0.113.5", false},
      {"mapped IPv6 counts as its IPv4", {{"203.0.113.5", 64}}, "::ffff:203.0.113.5", false},
      {"IPv4 counted through the mapped form", {{"::ffff:203.0.113.5", 64}}, "203.0.113.5", false},
      {"another public IPv4 is unaffected", {{"203.0.113.5", 64}}, "203.0.113.6", true},
      {"256th from one LAN address is served", {{"192.168.1.10", 255}}, "192.168.1.10", true},
      {"257th from one LAN address is refused", {{"192.168.1.10", 256}}, "192.168.1.10", false},
      {"a full LAN address leaves its neighbour", {{"192.168.1.10", 256}}, "192.168.1.11", true},
      {"65th in one public /64 is refused", {{"2001:4860:1:1::1", 40}, {"2001:4860:1:1::2", 24}},
       "2001:4860:1:1::3", false},
      {"another /64 of the /48 is served", {{"2001:4860:1:1::1", 64}}, "2001:4860:1:2::1", true},
      {"257th in one public /48 is refused",
       {{"2001:4860:1:1::1", 64}, {"2001:4860:1:2::1", 64}, {"2001:4860:1:3::1", 64},
        {"2001:4860:1:4::1", 64}},
       "2001:4860:1:5::1", false},
      {"loopback is never counted", {{"127.0.0.1", 500}}, "127.0.0.1", true},
      {"IPv6 loopback is never counted", {{"::1", 500}}, "::1", true},
      {"mapped loopback is loopback", {{"::ffff:127.0.0.1", 500}}, "::ffff:127.0.0.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lim = real_limiter();
    // A guard gives its count back when it is destroyed. The fill guards are therefore kept here
    // until the probe has been judged.
    std::vector<PeerLimitGuard> held;
    for (const auto& [addr, n] : c.fill)
      for (int i = 0; i < n; ++i) {
        // The local address is passed as unknown, so a global IPv6 peer cannot count as LAN by
        // sharing a /64 with it.
        auto g = lim->admit(make_address(addr), std::nullopt);
        ASSERT_TRUE(g.has_value());
        held.push_back(std::move(*g));
      }
    // The probe's guard is a temporary that is released at the end of this statement. Only the
    // admission decision is compared.
    EXPECT_EQ(lim->admit(make_address(c.probe), std::nullopt).has_value(), c.admitted);
  }
}

TEST(PeerAdmission, AllPublicAndTotalCaps) {
  auto lim = real_limiter();
  std::vector<PeerLimitGuard> held;
  // 28 public addresses x 64 = 1792, the cap of all public peers.
  for (int a = 0; a < 28; ++a)
    for (int i = 0; i < 64; ++i) held.push_back(*lim->admit(v4("198.51.", a), std::nullopt));
  EXPECT_FALSE(lim->admit(make_address("198.51.100.200"), std::nullopt).has_value());
  // LAN peers still get in, up to the 2048 permits of all peers.
  for (int i = 0; i < 256; ++i) {
    // One LAN address may hold 256 connections, which is exactly what is left: 2048 - 1792 = 256.
    auto g = lim->admit(make_address("10.0.0.1"), std::nullopt);
    ASSERT_TRUE(g.has_value()) << i;
    held.push_back(std::move(*g));
  }
  EXPECT_EQ(lim->permits_in_use(), 2048u);
  EXPECT_FALSE(lim->admit(make_address("10.0.0.2"), std::nullopt).has_value());
  // Loopback gets in with no permit left, which shows that it takes none.
  EXPECT_TRUE(lim->admit(make_address("127.0.0.1"), std::nullopt).has_value());
  EXPECT_TRUE(lim->admit(make_address("::1"), std::nullopt).has_value());
  held.pop_back();
  EXPECT_TRUE(lim->admit(make_address("10.0.0.2"), std::nullopt).has_value());
}

TEST(PeerAdmission, KeysAndCountsGoBackDown) {
  auto lim = real_limiter();
  auto mapped = lim->admit(make_address("::ffff:203.0.113.5"), std::nullopt);
  ASSERT_TRUE(mapped.has_value());
  // A public IPv4 peer is counted under two keys, one for all public peers and one for its own
  // address. The mapped form yields the plain IPv4 key, so a peer cannot double its allowance by
  // switching forms.
  ASSERT_EQ(mapped->keys().size(), 2u);
  EXPECT_EQ(mapped->keys()[0], make_peer_key(PeerKeyKind::AllPublic, make_address("0.0.0.0")));
  EXPECT_EQ(mapped->keys()[1], make_peer_key(PeerKeyKind::PublicV4, make_address("203.0.113.5")));
  auto v6 = lim->admit(make_address("2001:4860:1:2:3:4:5:6"), std::nullopt);
  ASSERT_TRUE(v6.has_value());
  // A public IPv6 peer has three keys: all public peers, its /64 and its /48.
  ASSERT_EQ(v6->keys().size(), 3u);
  // Byte 0 holds the kind and the address bytes follow, so the prefix 2001:4860:1:2 fills bytes 1
  // to 8.
  const auto& k64 = v6->keys()[1];
  EXPECT_EQ(k64[0], 5);
  EXPECT_EQ(k64[8], 0x02);  // last byte of the /64
  EXPECT_EQ(k64[9], 0);     // host part zeroed
  EXPECT_EQ(v6->keys()[2][0], 6);
  EXPECT_EQ(v6->keys()[2][7], 0);  // only 6 bytes kept
  // The IPv4 and the IPv6 peer share the first key, hence the count of 2.
  EXPECT_EQ(lim->count(v6->keys()[0]), 2u);
  // A peer in the same /64 as the local IPv6 address is on the LAN.
  auto same64 = lim->admit(make_address("2001:4860:1:2::99"), make_address("2001:4860:1:2::1"));
  ASSERT_TRUE(same64.has_value());
  // A LAN peer carries a single key and so adds nothing to the public counts.
  EXPECT_EQ(same64->keys().size(), 1u);
  EXPECT_EQ(same64->keys()[0][0], 1);
  mapped.reset();
  v6.reset();
  same64.reset();
  // Entries leave the map once their last guard is gone, instead of staying behind with a count of
  // zero.
  EXPECT_EQ(lim->map_size(), 0u);
  EXPECT_EQ(lim->permits_in_use(), 0u);
}

TEST(ConnActivityRules, IdleOnlyWhenQuietLongEnough) {
  auto t0 = SteadyClock::now();
  auto rec = std::make_shared<ConnActivity>(t0);
  // The limit is inclusive: 29s of quiet is not enough, and exactly 30s is.
  EXPECT_FALSE(rec->is_idle(30s, t0 + 29s));
  EXPECT_TRUE(rec->is_idle(30s, t0 + 30s));
  // A pending write keeps the connection from idling however long it takes;
  // the idle clock restarts when it completes.
  rec->set_busy(true, t0 + 1s);
  EXPECT_FALSE(rec->is_idle(30s, t0 + 1h));
  rec->set_busy(false, t0 + 100s);
  // The write completed at t0 + 100s, so the connection becomes idle at t0 + 130s and not at t0 +
  // 30s.
  EXPECT_FALSE(rec->is_idle(30s, t0 + 129s));
  EXPECT_TRUE(rec->is_idle(30s, t0 + 130s));
  // A request in flight keeps it open; releasing it restarts the clock.
  {
    // Tokens take no time argument, so from here on the checks are measured from the real clock
    // instead of t0.
    auto token = begin_request(rec);
    auto token2 = begin_request(rec);
    EXPECT_EQ(rec->requests_in_flight(), 2u);
    EXPECT_FALSE(rec->is_idle(30s, SteadyClock::now() + 2h));
    token.release();
    // One token is released but token2 still counts, so the connection stays open. The end of the
    // block releases token2 through its destructor.
    EXPECT_FALSE(rec->is_idle(30s, SteadyClock::now() + 2h));
  }
  auto released = SteadyClock::now();
  // The first token was released by hand and then destroyed as well, yet it was subtracted only
  // once.
  EXPECT_EQ(rec->requests_in_flight(), 0u);
  // The clock restarted slightly before this time was read, so 29s leaves almost a second of slack
  // for a slow run.
  EXPECT_FALSE(rec->is_idle(30s, released + 29s));
  EXPECT_TRUE(rec->is_idle(30s, SteadyClock::now() + 30s));
  // Finishing a write while a request is in flight does not move the clock.
  auto token = begin_request(rec);
  rec->set_busy(true, released);
  // Had this moved the clock to an hour ahead, the last check, about 30s from now, would find the
  // connection still active.
  rec->set_busy(false, released + 1h);
  token.release();
  EXPECT_TRUE(rec->is_idle(30s, SteadyClock::now() + 30s));
}

TEST(ConnActivityRules, WatchdogPeriod) {
  // 3750ms is an eighth of 30s. An eighth of 40ms would be 5ms, so the second expectation pins the
  // lower bound of 10ms.
  EXPECT_EQ(watchdog_period(30s), 3750ms);
  EXPECT_EQ(watchdog_period(40ms), 10ms);
}

// Counts interrupts and does nothing else of note. The stall test calls ActivityBody::check
// directly with made-up times, so next() is not awaited there.
class StubSource : public InterruptibleSource {
 public:
  boost::asio::awaitable<Result<std::string, BodyError>> next() override { co_return std::string(); }
  std::optional<std::uint64_t> size_hint() const override { return std::nullopt; }
  void interrupt() override { ++interrupts; }
  int interrupts = 0;
};

TEST(BodyStall, FiresOnlyAfterStallTimeWithoutProgress) {
  StubSource src;
  StallWatch watch;
  auto t0 = SteadyClock::now();
  // waiting_since is unset, so even an hour cannot count as a stall.
  ActivityBody::check(watch, src, 60s, t0 + 1h);  // not waiting: nothing
  EXPECT_EQ(src.interrupts, 0);
  watch.waiting_since = t0;
  ActivityBody::check(watch, src, 60s, t0 + 50s);
  EXPECT_EQ(src.interrupts, 0);
  watch.waiting_since = t0 + 50s;  // a chunk came; the handler waits again
  // Counted from the new wait this is 100 - 50 = 50s, below the limit, although 100s have passed
  // since t0. At 110s the wait is exactly 60s and the check fires.
  ActivityBody::check(watch, src, 60s, t0 + 100s);
  EXPECT_EQ(src.interrupts, 0);
  ActivityBody::check(watch, src, 60s, t0 + 110s);
  EXPECT_EQ(src.interrupts, 1);
  EXPECT_TRUE(watch.fired);
  // Once fired is set, later checks leave the source alone, so a stall interrupts it once.
  ActivityBody::check(watch, src, 60s, t0 + 200s);
  EXPECT_EQ(src.interrupts, 1);
}

TEST(CertHolder, LoadMessagesAndKeepingTheOld) {
  auto a = test::make_cert("a.test");
  auto b = test::make_cert("b.test");
  DynamicCertResolver holder;
  EXPECT_FALSE(holder.has_certificate());
  EXPECT_EQ(holder.debug_string(), "DynamicCertResolver { current: None }");
  ASSERT_TRUE(holder.load_certified_key(a.cert_pem, a.key_pem).ok());
  // Keeps the loaded object so that later comparisons test identity and not merely equal content.
  auto held = holder.resolve();
  ASSERT_TRUE(held);

  // The closing END CERTIFICATE marker is 25 characters long, so cutting 30 removes it and leaves
  // an opened block without an end.
  std::string truncated = a.cert_pem.substr(0, a.cert_pem.size() - 30);
  struct Case {
    const char* name;
    std::string cert, key;
    // Prefixes ending in a colon and a space are followed by a detail text that varies, so only
    // the start of the message is compared.
    std::string prefix;
  };
  // The rows follow the stages of loading: finding certificates, parsing them, finding a key,
  // parsing it, checking that it can sign, and matching it to the certificate. An X25519 key
  // parses but serves key agreement only, so it reaches the signing stage.
  const std::vector<Case> cases = {
      {"only a key in the cert text", a.key_pem, a.key_pem, "TLS cert PEM contains no certificates"},
      {"empty cert text", "", a.key_pem, "TLS cert PEM contains no certificates"},
      {"cut-off certificate", truncated, a.key_pem, "invalid TLS cert PEM: "},
      {"no key block", a.cert_pem, a.cert_pem, "TLS private key PEM is empty"},
      {"cut-off key", a.cert_pem, a.key_pem.substr(0, 60), "invalid TLS private key PEM: "},
      {"key that cannot sign", a.cert_pem, test::make_x25519_key_pem(), "unsupported TLS private key: "},
      {"another certificate's key", a.cert_pem, b.key_pem, "certificate does not match private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = holder.load_certified_key(c.cert, c.key);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << r.error();
    EXPECT_EQ(holder.resolve(), held);  // the old certificate stays
  }
  // The chain starts with b's certificate and the key is b's. The extra certificate after it is
  // kept, which makes the chain length 2.
  ASSERT_TRUE(holder.load_certified_key(b.cert_pem + a.cert_pem, b.key_pem).ok());
  EXPECT_NE(holder.resolve(), held);
  EXPECT_EQ(holder.resolve()->chain_length(), 2u);
  EXPECT_EQ(holder.debug_string(), "DynamicCertResolver { current: Some(CertifiedKey { certificates: 2 }) }");
}

}  // namespace
}  // namespace corvanta::mux

// The server URL set and the published public URLs.
#include <gtest/gtest.h>

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>

#include "startup/urls/public_urls.hpp"
#include "startup/urls/server_urls.hpp"

namespace corvanta::urls {
namespace {

namespace asio = boost::asio;

// The text must be a valid address, because the parse result is dereferenced without a check.
IpAddress ip(std::string_view text) { return *parse_ip_address(text); }

// Stands in for the node's direct host names: "<dashed address>.node.zone".
std::optional<std::string> fake_direct_host(const IpAddress& a) {
  std::string label = a.text();
  for (auto& ch : label)
    if (ch == '.' || ch == ':') ch = '-';
  return label + ".node.zone";
}

// Runs a coroutine to its end on a private io_context. body is a parameter that lives until run()
// returns, which matters because a lambda coroutine reaches its captures through the lambda
// object. An exception is carried out of the completion handler and thrown again here, so it fails
// the test.
template <class Body>
void run_coro(Body body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

using Urls = std::vector<std::string>;

TEST(ServerUrlSetTest, Cases) {
  const struct {
    const char* name;
    std::uint16_t port;
    bool cert;
    std::vector<IpAddress> lan;
    std::optional<IpAddress> public_address;
    bool namer;
    bool reachable;
    std::string mode, custom;
    // The pairing list holds just the https URLs with direct host names. It puts the public one
    // first even when the full list has moved it to the end as unreachable.
    Urls urls, pair;
    std::optional<std::string> public_url;
  } cases[] = {
      {"no certificate: plain LAN URL", 8090, false, {ip("192.168.1.5")}, ip("203.0.113.7"), true,
       true, "", "", {"http://192.168.1.5:8090"}, {}, std::nullopt},
      {"port 80 drops the http port", 80, false, {ip("10.0.0.2")}, std::nullopt, true, false, "", "",
       {"http://10.0.0.2"}, {}, std::nullopt},
      {"IPv6 in brackets", 8090, false, {ip("fd00::5")}, std::nullopt, false, false, "", "",
       {"http://[fd00::5]:8090"}, {}, std::nullopt},
      {"port 443, reachable public URL first", 443, true, {ip("192.168.1.5")}, ip("203.0.113.7"),
       true, true, "", "",
       {"https://203-0-113-7.node.zone", "https://192-168-1-5.node.zone",
        "http://192.168.1.5:443"},
       {"https://203-0-113-7.node.zone", "https://192-168-1-5.node.zone"},
       "https://203-0-113-7.node.zone"},
      {"port 8090, unreachable public URL last", 8090, true, {ip("192.168.1.5")},
       ip("203.0.113.7"), true, false, "", "",
       {"https://192-168-1-5.node.zone:8090", "http://192.168.1.5:8090",
        "https://203-0-113-7.node.zone:8090"},
       {"https://203-0-113-7.node.zone:8090", "https://192-168-1-5.node.zone:8090"},
       "https://203-0-113-7.node.zone:8090"},
      {"unreachable but alone: still first", 8090, true, {}, ip("203.0.113.7"), true, false, "",
       "", {"https://203-0-113-7.node.zone:8090"}, {"https://203-0-113-7.node.zone:8090"},
       "https://203-0-113-7.node.zone:8090"},
      {"private public address gives no public URL", 8090, true, {}, ip("10.1.2.3"), true, true,
       "", "", {}, {}, std::nullopt},
      {"no node identity: no https URLs", 8090, true, {ip("192.168.1.5")}, ip("203.0.113.7"),
       false, true, "", "", {"http://192.168.1.5:8090"}, {}, std::nullopt},
      {"https custom URL once, at the front, without slash", 8090, false, {ip("192.168.1.5")},
       std::nullopt, false, false, " custom ", " https://media.example.org// ",
       {"https://media.example.org", "http://192.168.1.5:8090"}, {}, std::nullopt},
      {"custom URL already listed", 8090, false, {ip("192.168.1.5")}, std::nullopt, false, false,
       "custom", "http://192.168.1.5:8090", {"http://192.168.1.5:8090"}, {}, std::nullopt},
      {"http custom URL is not listed", 8090, false, {ip("192.168.1.5")}, std::nullopt, false,
       false, "custom", "http://media.example.org", {"http://192.168.1.5:8090"}, {},
       std::nullopt},
      {"custom URL only in custom mode", 8090, false, {}, std::nullopt, false, false, "ip",
       "https://media.example.org", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlFacts f;
    f.port = c.port;
    f.has_certificate = c.cert;
    f.lan_addresses = c.lan;
    f.public_address = c.public_address;
    f.public_address_expected = c.public_address.has_value();
    // Without a naming function an address can't be turned into a host name, so no https URL comes
    // out even though a certificate is present.
    if (c.namer) f.direct_host = fake_direct_host;
    f.network_mode = c.mode;
    f.custom_url = c.custom;
    // Reachability is passed in as a plain value here, so the ordering can be checked without any
    // network access.
    ServerUrlSet set = assemble_server_urls(f, c.reachable);
    EXPECT_EQ(set.urls, c.urls);
    EXPECT_EQ(set.pair_urls, c.pair);
    EXPECT_EQ(set.public_https_url, c.public_url);
    EXPECT_EQ(set.public_address_expected, c.public_address.has_value());
  }
}

// The probe counts its calls and checks its arguments. A private public address yields no public
// URL and so must not cost a probe; switching to a public one must cost exactly one.
TEST(ServerUrlSetTest, ReachabilityTestedOnlyForAPublicUrl) {
  int probes = 0;
  ReachabilityProbe probe = [&](const IpAddress& a, std::uint16_t port) -> asio::awaitable<bool> {
    ++probes;
    EXPECT_EQ(a, ip("203.0.113.7"));
    EXPECT_EQ(port, 8090);
    co_return true;
  };
  UrlFacts f;
  f.port = 8090;
  f.has_certificate = true;
  f.lan_addresses = {ip("192.168.1.5")};
  f.direct_host = fake_direct_host;
  f.public_address = ip("10.1.2.3");
  run_coro([&]() -> asio::awaitable<void> {
    auto set = co_await compute_server_urls(f, probe);
    EXPECT_EQ(probes, 0);
    EXPECT_FALSE(set.public_https_url);
    // f is captured by reference and changed between the two calls, so the address is the one
    // difference between them.
    f.public_address = ip("203.0.113.7");
    set = co_await compute_server_urls(f, probe);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(set.urls.front(), "https://203-0-113-7.node.zone:8090");
  });
}

TEST(ServerUrlSetTest, AcceptsConnectionOnLoopback) {
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Port 0 lets the kernel choose a free one. The acceptor is listening once it is constructed,
    // and the kernel completes incoming connections by itself, so no accept call is needed.
    asio::ip::tcp::acceptor open(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::uint16_t open_port = open.local_endpoint().port();
    std::uint16_t closed_port = 0;
    {
      // Binding and then closing at the end of the scope yields a port number that was just in use
      // but no longer has a listener.
      asio::ip::tcp::acceptor gone(ex, {asio::ip::make_address("127.0.0.1"), 0});
      closed_port = gone.local_endpoint().port();
    }
    EXPECT_TRUE(co_await accepts_connection(ip("127.0.0.1"), open_port,
                                            std::chrono::milliseconds(800)));
    EXPECT_FALSE(co_await accepts_connection(ip("127.0.0.1"), closed_port,
                                             std::chrono::milliseconds(800)));
  });
}

TEST(ServerUrlSetTest, DetectedLanAddressIsPrivateIpv4) {
  auto found = detect_lan_ipv4();
  ASSERT_LE(found.size(), 1u);
  for (const auto& a : found) {
    EXPECT_EQ(a.family, IpAddress::Family::v4);
    auto b = a.bytes;
    EXPECT_TRUE(b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] < 32) ||
                (b[0] == 192 && b[1] == 168))
        << a.text();
  }
}

// Records the announcers PublicUrls starts.
struct FakeAnnouncers {
  struct Beacon {
    std::vector<std::string> endpoints;
    std::string name;
    Urls urls;
    async::WatchReceiver<bool> stop;
  };
  std::vector<Beacon> beacons;
  // Empty until the pair announcer is started, so has_value() also tells whether it was started at
  // all.
  std::optional<async::WatchReceiver<UrlList>> pair_published;
  std::optional<async::WatchReceiver<bool>> pair_stop;
  std::string relay;

  Announcers announcers() {
    Announcers a;
    a.spawn_beacon = [this](const std::vector<std::string>& endpoints, const std::string& name,
                            const Urls& urls) {
      // The caller gets the sender back and the record keeps a receiver of the same signal, so a
      // stop sent by the code under test shows up in beacons.
      async::WatchSender<bool> stop(false);
      beacons.push_back({endpoints, name, urls, stop.subscribe()});
      return stop;
    };
    a.spawn_pair = [this](async::WatchReceiver<UrlList> published, async::WatchReceiver<bool> stop,
                          const std::string& relay_url) {
      pair_published.emplace(std::move(published));
      pair_stop.emplace(std::move(stop));
      relay = relay_url;
    };
    return a;
  }
};

// public_https_url stays unset; tests that need it build their set with assemble_server_urls
// instead.
ServerUrlSet set_of(Urls urls, Urls pair, bool expected) {
  ServerUrlSet s;
  s.urls = std::move(urls);
  s.pair_urls = std::move(pair);
  s.public_address_expected = expected;
  return s;
}

TEST(PublicUrlsTest, PublishedOnlyOnChange) {
  FakeAnnouncers fake;
  auto urls = new_public_urls({{"https://beacon.example"}, "https://relay.example"}, "den",
                              set_of({"http://a"}, {}, false), fake.announcers());
  ASSERT_TRUE(fake.pair_published);
  EXPECT_EQ(fake.relay, "https://relay.example");
  auto& rx = *fake.pair_published;
  // The starting list is what the receiver begins with and must not count as a change.
  EXPECT_FALSE(rx.has_changed());

  // The steps run on one object, so their order matters. The same list again wakes nobody, while
  // the same URLs in another order do count as a change. An empty list is ignored, and the earlier
  // one stays published.
  const struct {
    Urls list;
    bool wakes;
    Urls published;
  } steps[] = {
      {{"https://p", "https://q"}, true, {"https://p", "https://q"}},
      {{"https://p", "https://q"}, false, {"https://p", "https://q"}},
      {{"https://q", "https://p"}, true, {"https://q", "https://p"}},
      {{}, false, {"https://q", "https://p"}},
      {{"https://q"}, true, {"https://q"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::PrintToString(s.list));
    publish_urls(*urls, s.list, true);
    EXPECT_EQ(rx.has_changed(), s.wakes);
    // Reading through borrow_and_update marks the value as seen, so has_changed() in the next step
    // reflects that step alone.
    EXPECT_EQ(rx.borrow_and_update(), s.published);
  }
  // One step was empty while an address was expected, yet the notice stays away because URLs had
  // been published before.
  EXPECT_FALSE(urls->notice_printed());
}

TEST(PublicUrlsTest, WaitingAnnouncerWakesOncePerChange) {
  async::WatchSender<UrlList> value(UrlList{});
  auto rx = value.subscribe();
  int wakes = 0;
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (co_await rx.changed()) ++wakes;
        },
        asio::detached);
    EXPECT_TRUE(publish_url_if_changed(value, {"https://p"}));
    EXPECT_FALSE(publish_url_if_changed(value, {"https://p"}));
    // The waiter shares this single thread and can run only when the body gives way. Posting to
    // the executor lets it take in the first change before the next one is made; otherwise the two
    // could merge into one wake.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(publish_url_if_changed(value, {"https://p"}));
    // Nothing is awaited between this change and the replacement of the sender, so a final count
    // of two means that the change still reaches the waiter before it sees the end.
    EXPECT_TRUE(publish_url_if_changed(value, {"https://p", "https://r"}));
    value = async::WatchSender<UrlList>(UrlList{});  // the waiter ends
  });
  EXPECT_EQ(wakes, 2);
}

TEST(PublicUrlsTest, NoticeOnlyWithRelayExpectedAndNothingPublished) {
  const struct {
    const char* name;
    bool relay;
    bool expected;
    Urls before;
    bool printed;
  } cases[] = {
      {"relay, expected, nothing yet", true, true, {}, true},
      {"not expected", true, false, {}, false},
      {"no relay", false, true, {}, false},
      {"already published", true, true, {"https://p"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAnnouncers fake;
    PublicUrlsOptions options;
    if (c.relay) options.pair_url = "https://relay.example";
    // Capturing starts before construction, so a notice printed while the object is being built
    // would be noticed as well.
    testing::internal::CaptureStderr();
    auto urls = new_public_urls(options, "den", set_of({}, c.before, false), fake.announcers());
    EXPECT_EQ(urls->pair_configured(), c.relay);
    EXPECT_EQ(fake.pair_published.has_value(), c.relay);
    // Publishing twice and then expecting a single line shows that the notice is printed at most
    // once.
    publish_urls(*urls, {}, c.expected);
    publish_urls(*urls, {}, c.expected);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(urls->notice_printed(), c.printed);
    EXPECT_EQ(err, c.printed ? std::string(kNotAnnouncedNotice) + "\n" : "");
  }
}

// A configured address counts as expected from the outset. Without one, the expectation begins
// when the certificate pass has ended, even if no address was learnt. While the pass is still
// running nothing is printed, since a public URL may yet appear.
TEST(PublicUrlsTest, NoticeFollowsTheCertificatePassWhenTheAddressIsNotConfigured) {
  const struct {
    const char* name;
    std::optional<IpAddress> configured;
    std::optional<IpAddress> learnt;  // from the coordinator
    bool pass_ended;
    bool cert;
    std::optional<IpAddress> address;  // the one the set uses
    bool printed;
  } cases[] = {
      {"coordinator's address, no certificate", std::nullopt, ip("203.0.113.7"), true, false,
       ip("203.0.113.7"), true},
      {"address unknown after the pass", std::nullopt, std::nullopt, true, false, std::nullopt, true},
      {"pass still under way", std::nullopt, ip("203.0.113.7"), false, false, ip("203.0.113.7"), false},
      {"public URL known: published instead", std::nullopt, ip("203.0.113.7"), true, true,
       ip("203.0.113.7"), false},
      {"configured address, pass under way", ip("198.51.100.9"), std::nullopt, false, false,
       ip("198.51.100.9"), true},
      {"configured address wins", ip("198.51.100.9"), ip("203.0.113.7"), true, true, ip("198.51.100.9"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UrlFacts f;
    f.port = 8090;
    f.has_certificate = c.cert;
    f.public_address = c.configured;
    f.public_address_expected = c.configured.has_value();
    add_direct_tls_facts(f, fake_direct_host, c.learnt, c.pass_ended);
    EXPECT_EQ(f.public_address, c.address);
    const ServerUrlSet set = assemble_server_urls(f, false);
    FakeAnnouncers fake;
    PublicUrlsOptions options;
    options.pair_url = "https://relay.example";
    testing::internal::CaptureStderr();
    auto urls = new_public_urls(options, "den", set_of({}, {}, false), fake.announcers());
    // Carries the assembled set into publishing: either its pairing URLs are published, or the
    // empty list together with the expectation triggers the notice.
    publish_urls(*urls, set.pair_urls, set.public_address_expected);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.printed ? std::string(kNotAnnouncedNotice) + "\n" : "");
    EXPECT_EQ(urls->published().empty(), !set.public_https_url);
  }
}

TEST(PublicUrlsTest, StopSignalsBothAnnouncersAndEmptiesTheSlot) {
  FakeAnnouncers fake;
  auto urls = new_public_urls({{}, "https://relay.example"}, "den",
                              set_of({"http://a"}, {}, false), fake.announcers());
  // The beacon is started even though its endpoint list is empty.
  ASSERT_EQ(fake.beacons.size(), 1u);
  EXPECT_EQ(fake.beacons[0].name, "den");
  EXPECT_EQ(fake.beacons[0].urls, Urls{"http://a"});
  EXPECT_TRUE(urls->beacon_slot_filled());

  // Restarting replaces the beacon: the old one gets its stop signal and a second one starts with
  // the new URLs.
  restart_beacon(*urls, {"http://b"});
  ASSERT_EQ(fake.beacons.size(), 2u);
  EXPECT_TRUE(fake.beacons[0].stop.borrow());
  EXPECT_FALSE(fake.beacons[1].stop.borrow());
  EXPECT_EQ(fake.beacons[1].urls, Urls{"http://b"});

  stop_public_urls(*urls);
  EXPECT_TRUE(fake.pair_stop->borrow());
  EXPECT_TRUE(fake.beacons[1].stop.borrow());
  EXPECT_FALSE(urls->beacon_slot_filled());
  // Once the slot has been emptied a restart must do nothing, or a late URL change would bring a
  // beacon back during shutdown.
  restart_beacon(*urls, {"http://c"});
  EXPECT_EQ(fake.beacons.size(), 2u);
  stop_public_urls(*urls);  // a second stop is harmless
}

// The callbacks are left unset here. The slot must be filled all the same, because an empty one
// means that shutdown has begun.
TEST(PublicUrlsTest, WithoutBeaconStarterTheSlotStillHoldsAStopSignal) {
  auto urls = new_public_urls({}, "den", set_of({"http://a"}, {}, false), Announcers{});
  EXPECT_TRUE(urls->beacon_slot_filled());
  EXPECT_FALSE(urls->pair_configured());
  stop_public_urls(*urls);
  EXPECT_FALSE(urls->beacon_slot_filled());
}

// A change in the TLS value makes the refresher compute a new set, store it in url_value, publish
// the pairing URLs and restart the beacon. The numbers in the URLs show which computation a result
// came from.
TEST(PublicUrlsTest, RefresherFollowsTlsChanges) {
  FakeAnnouncers fake;
  auto urls = new_public_urls({{"https://beacon.example"}, "https://relay.example"}, "den",
                              set_of({"http://a"}, {}, false), fake.announcers());
  async::WatchSender<ServerUrlSet> url_value(ServerUrlSet{});
  auto url_rx = url_value.subscribe();
  int computed = 0;
  UrlSetSource compute = [&]() -> asio::awaitable<ServerUrlSet> {
    ++computed;
    co_return set_of({"https://pub" + std::to_string(computed), "http://a"},
                     {"https://pub" + std::to_string(computed)}, true);
  };
  run_coro([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Held in an optional so that the sender can be destroyed while the coroutine is still
    // running.
    std::optional<async::WatchSender<int>> tls(std::in_place, 0);
    spawn_url_refresher(ex, watch_changes(tls->subscribe()), compute, url_value, urls);

    tls->send(1);
    EXPECT_TRUE(co_await url_rx.changed());
    EXPECT_EQ(url_rx.borrow().pair_urls, Urls{"https://pub1"});
    // By the time the waiter on the URL set resumes, the published list and the beacon must
    // already be up to date.
    EXPECT_EQ(urls->published(), Urls{"https://pub1"});
    EXPECT_EQ(fake.beacons.size(), 2u);
    EXPECT_EQ(fake.beacons.back().urls, (Urls{"https://pub1", "http://a"}));

    stop_public_urls(*urls);
    tls->send(2);
    EXPECT_TRUE(co_await url_rx.changed());
    // Publishing still follows changes after the stop; the beacon alone stays down.
    EXPECT_EQ(urls->published(), Urls{"https://pub2"});
    EXPECT_EQ(fake.beacons.size(), 2u);  // no beacon after shutdown
    tls.reset();                         // the refresher ends with its sender
  });
  // One computation for each value sent: none when the refresher starts and none when its sender
  // goes away.
  EXPECT_EQ(computed, 2);
}

}  // namespace
}  // namespace corvanta::urls

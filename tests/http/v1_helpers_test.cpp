// The client device API's pure pieces: the request limiter and poll pacing,
// client addresses behind proxies, bearer tokens and origins, codes and the
// cleaning of what apps send, body reading, and the owner check.
#include <gtest/gtest.h>

#include <set>

#include "auth/access_layer.hpp"
#include "db/torrent_rows.hpp"
#include "http/router_test_support.hpp"
#include "v1/device_auth.hpp"
#include "v1/device_codes.hpp"
#include "v1/device_input.hpp"
#include "v1/diag.hpp"
#include "v1/library.hpp"
#include "v1/local_devices.hpp"
#include "v1/pairing_limits.hpp"
#include "v1/request_info.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {
namespace {

using net_guard::address;

// make_address throws on bad text, so a mistyped address in a table stops the test instead of
// passing as some other value.
address ip(const char* text) { return boost::asio::ip::make_address(text); }

// Forty hits from 1000 to 1039 fill the window that the first one opened; the next one, at 2000,
// is refused.
TEST(V1Limiter, FortyPerFixedWindowAndANewWindowAfterIt) {
  SharedRequestLimiter shared;
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(check_device_rate(shared, "k", 1000 + i)) << i;
  EXPECT_FALSE(check_device_rate(shared, "k", 2000));
  // Another key has its own count, so one busy client does not use up the allowance of the rest.
  EXPECT_TRUE(check_device_rate(shared, "other", 2000));
  // The window does not move with refused requests.
  EXPECT_FALSE(check_device_rate(shared, "k", 1000 + kLimiterWindowMs - 1));
  // The end of the window is exclusive: at start plus length a new one begins. This accepted
  // request is its first hit, which is why the direct hit on the next line returns 2.
  EXPECT_TRUE(check_device_rate(shared, "k", 1000 + kLimiterWindowMs));
  EXPECT_EQ(shared.limiter.hit("k", 1000 + kLimiterWindowMs), 2u);
}

// The limiter has a window of 1000 ms and room for 3 keys. Adding "d" pushes out "a", the oldest,
// so memory stays bounded whatever number of keys arrive.
TEST(V1Limiter, CapacityEvictsOldestKeys) {
  RequestLimiter limiter(1000, 3);
  for (const char* k : {"a", "b", "c", "d"}) limiter.hit(k, 10);
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_EQ(limiter.hit("a", 11), 1u);  // "a" was evicted, so it starts again
  // Bringing "a" back has pushed out another key, but "d", the newest of the old ones, keeps its
  // count.
  EXPECT_EQ(limiter.hit("d", 11), 2u);
  // Once the windows ended, a full map is swept instead of evicting.
  for (int i = 0; i < 100; ++i) limiter.hit("k" + std::to_string(i), 5000 + i);
  EXPECT_LE(limiter.size(), 3u);
}

// Times are in milliseconds and intervals in seconds. The code "h" is issued at 0 and expires at
// 300000.
TEST(V1PollPacing, SlowDownWidensTheIntervalAndOnTimePollsPass) {
  PollPacing pacing;
  pacing.issue("h", 300000, 0);
  EXPECT_EQ(pacing.poll("unknown", 0).verdict, PollPacing::Verdict::unknown);
  // The first poll is on time although just 100 ms have passed since the issue, because there is
  // no earlier poll to measure from.
  auto first = pacing.poll("h", 100);
  EXPECT_EQ(first.verdict, PollPacing::Verdict::on_time);
  EXPECT_EQ(first.interval_secs, 3u);
  // 1000 ms after the last poll is short of the 3 s interval, so the verdict is slow_down and the
  // interval grows from 3 to 8.
  auto fast = pacing.poll("h", 1100);
  EXPECT_EQ(fast.verdict, PollPacing::Verdict::slow_down);
  EXPECT_EQ(fast.interval_secs, 8u);
  // Jitter below half a second is forgiven.
  auto on_time = pacing.poll("h", 1100 + 8000 - kPollSlackMs);
  EXPECT_EQ(on_time.verdict, PollPacing::Verdict::on_time);
  EXPECT_EQ(on_time.interval_secs, 8u);
  // The interval stops growing at its cap.
  std::int64_t t = 20000;
  // The first poll of the loop, at 20010, comes more than 8 s after the last and is on time. The
  // other 29 follow 10 ms apart, which is too fast, and push the interval to its cap.
  for (int i = 0; i < 30; ++i) pacing.poll("h", t += 10);
  EXPECT_EQ(pacing.poll("h", t + 10).interval_secs, kPollIntervalMaxSecs);
  // Expired codes are unknown.
  EXPECT_EQ(pacing.poll("h", 300000).verdict, PollPacing::Verdict::unknown);
  EXPECT_EQ(pacing.size(), 0u);
}

// With room for two codes the third issue drops "a". That code is both the first issued and the
// first to expire, so the test does not tell which of the two decides.
TEST(V1PollPacing, BoundedByCapacity) {
  PollPacing pacing(2);
  pacing.issue("a", 100, 0);
  pacing.issue("b", 200, 0);
  pacing.issue("c", 300, 0);
  EXPECT_EQ(pacing.size(), 2u);
  EXPECT_EQ(pacing.poll("a", 1).verdict, PollPacing::Verdict::unknown);
  EXPECT_EQ(pacing.poll("c", 1).verdict, PollPacing::Verdict::on_time);
}

// Each row gives the peer, the forwarded header, the trust setting, the expected client and the
// key its requests are counted under. A trusted peer's header supplies the client, with the last
// entry taken from a list. An unreadable entry gives no client at all, while a blank header falls
// back to the peer.
TEST(V1ClientAddress, ForwardedOnlyFromTrustedProxies) {
  ProxyTrust off;
  ProxyTrust on{true, {}};
  ProxyTrust named{true, {ip("10.0.0.5")}};
  struct Case {
    const char* peer;
    std::optional<std::string_view> xff;
    const ProxyTrust* trust;
    std::optional<std::string> client;
    std::string key;
  } cases[] = {
      {"127.0.0.1", "10.0.0.9", &off, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "10.0.0.9", &on, "10.0.0.9", "10.0.0.9"},
      {"::ffff:127.0.0.1", "10.0.0.9", &on, "10.0.0.9", "10.0.0.9"},
      {"127.0.0.1", "198.51.100.1, 10.0.0.9", &on, "10.0.0.9", "10.0.0.9"},
      {"127.0.0.1", "fe80::1%eth0", &on, "fe80::1", "fe80:0:0:0::/64"},
      {"127.0.0.1", "not-an-address", &on, std::nullopt, ""},
      {"127.0.0.1", "  ", &on, "127.0.0.1", "127.0.0.1"},
      // `1` trusts the local network; a list only the proxies it names.
      {"192.168.1.4", "10.0.0.9", &on, "10.0.0.9", "10.0.0.9"},
      {"203.0.113.50", "10.0.0.9", &on, "203.0.113.50", "203.0.113.50"},
      {"10.0.0.5", "203.0.113.7", &named, "203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", "203.0.113.7", &named, "127.0.0.1", "127.0.0.1"},
      {"192.168.1.4", "203.0.113.7", &named, "192.168.1.4", "192.168.1.4"},
      {"203.0.113.50", "10.0.0.9", &named, "203.0.113.50", "203.0.113.50"},
      {"2001:db8:0:12::1", std::nullopt, &on, "2001:db8:0:12::1", "2001:db8:0:12::/64"},
      {"2001:db8::2", std::nullopt, &on, "2001:db8::2", "2001:db8:0:0::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + std::string(c.xff.value_or("-")));
    auto got = client_ip(ip(c.peer), std::nullopt, c.xff, *c.trust);
    // Stays empty when no client was found, so the comparison tells that case apart from an
    // address.
    std::optional<std::string> text;
    if (got) text = net_guard::address_text(*got);
    EXPECT_EQ(text, c.client);
    // IPv4 clients are counted by full address, IPv6 clients by their /64 network:
    // 2001:db8:0:12::1 becomes 2001:db8:0:12::/64. A host that changes addresses inside its
    // network keeps one allowance.
    EXPECT_EQ(rate_key_text(got), c.key);
  }
}

// One trust rule: the device API and the access layer name the same client
// for every TRUST_PROXY form, and take the last entry over all
// X-Forwarded-For lines.
TEST(V1ClientAddress, TheAccessLayerAndTheDeviceApiTrustTheSameProxies) {
  // The same three settings as in the test above, but built from ServerConfig, so the step from
  // configuration to trust is covered for both callers.
  ServerConfig off, on, listed;
  on.trust_proxy = listed.trust_proxy = true;
  listed.trusted_proxies = {*parse_ip_address("10.0.0.5"), *parse_ip_address("fd00::5")};
  const std::vector<std::pair<std::string, std::string>> two_lines = {
      {"x-forwarded-for", "198.51.100.7"}, {"x-forwarded-for", "10.0.0.9, 203.0.113.20"}};
  struct Case {
    const char* peer;
    const ServerConfig* config;
    std::string client;
  } cases[] = {
      {"127.0.0.1", &off, "127.0.0.1"},        {"10.0.0.1", &off, "10.0.0.1"},
      {"127.0.0.1", &on, "203.0.113.20"},      {"10.0.0.1", &on, "203.0.113.20"},
      {"fd00::9", &on, "203.0.113.20"},        {"203.0.113.9", &on, "203.0.113.9"},
      {"10.0.0.5", &listed, "203.0.113.20"},   {"::ffff:10.0.0.5", &listed, "203.0.113.20"},
      {"fd00::5", &listed, "203.0.113.20"},    {"10.0.0.1", &listed, "10.0.0.1"},
      {"127.0.0.1", &listed, "127.0.0.1"},     {"203.0.113.9", &listed, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + (c.config == &off ? " off" : c.config == &on ? " on" : " listed"));
    auto req = router_test::make_request("GET", "/", c.peer, two_lines);
    // Relies on make_request adding a local address to the request; the access layer takes it as
    // an argument.
    auto local = req.ext.get<mux::LocalAddr>()->value.address();
    auto device = request_client_ip(req, proxy_trust(*c.config));
    ASSERT_TRUE(device);
    EXPECT_EQ(net_guard::address_text(*device), c.client);
    // Both functions are held to the same expected text, so a change to the trust rule on one side
    // alone fails here.
    EXPECT_EQ(net_guard::address_text(auth::client_address(req, ip(c.peer), local, auth::proxy_trust(*c.config))),
              c.client);
  }
}

// A bare request has no peer address. Such requests share the one key "unknown" and are therefore
// still limited, while the text form reports no address.
TEST(V1ClientAddress, RequestWithoutPeerIsUnknown) {
  mux::Request req;
  EXPECT_EQ(client_rate_key(req, ProxyTrust{}), "unknown");
  EXPECT_EQ(client_ip_text(req, ProxyTrust{}), std::nullopt);
}

// The scheme matches in any case and blanks around the token are dropped. A missing token, another
// scheme or a control byte in the token gives no token.
TEST(V1Headers, BearerTokenForms) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  } cases[] = {
      {"bearer   abc.def  ", "abc.def"}, {"Bearer x", "x"},      {"BEARER y", "y"},
      {"Bearer", std::nullopt},          {"Bearer   ", std::nullopt}, {"Basic abc", std::nullopt},
      {std::nullopt, std::nullopt},      {"Bearer t\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    mux::Headers h;
    if (c.header) h.add("Authorization", *c.header);
    EXPECT_EQ(bearer_token(h), c.token) << c.header.value_or("(none)");
  }
}

TEST(V1Headers, ExternalOrigin) {
  mux::Request req;
  req.ext.insert(mux::IsTls{true});
  // Without a host in the target or headers the answer is the loopback address with the given port
  // and http, even though the request is marked as TLS.
  EXPECT_EQ(external_origin(req, 8090), "http://127.0.0.1:8090");
  req.target = "http://media.example:81/api/v1/device/code";
  // The host and port come from the absolute target, but the scheme does not: the TLS mark turns
  // the http in the target into https.
  EXPECT_EQ(external_origin(req, 8090), "https://media.example:81");
  req.headers.add("Host", " tv.example:8090 ");
  req.headers.add("X-Forwarded-Proto", "HTTP");
  // The Host header, trimmed, replaces the target's host, and X-Forwarded-Proto, lower-cased,
  // replaces the scheme from the TLS mark.
  EXPECT_EQ(external_origin(req, 8090), "http://tv.example:8090");
}

TEST(V1Codes, IdentifiersAndUserCodes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string code = generate_user_code();
    ASSERT_EQ(code.size(), 8u);
    EXPECT_EQ(code.find_first_not_of(kUserCodeAlphabet), std::string::npos) << code;
    EXPECT_EQ(format_user_code(code).size(), 9u);
    seen.insert(code);
  }
  // The codes are random, so a rare repeat must not fail the test; the bound still catches a
  // generator that keeps giving the same few.
  EXPECT_GT(seen.size(), 190u);
  EXPECT_EQ(new_device_code()->size(), 32u);
  // 43 characters is what 32 bytes take in unpadded base64url: ten groups of three bytes give 40
  // and the last two bytes give 3.
  EXPECT_EQ(new_secret_token()->size(), 43u);
  EXPECT_EQ(new_short_id()->size(), 16u);
  EXPECT_EQ(new_secret_token()->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The bits of fb ff 01 split into 62, 63, 60 and 1, which are "-", "_", "8" and "B". That covers
  // both characters that differ from plain base64. With two bytes the third group is filled with
  // zero bits and no "=" follows.
  const unsigned char bytes[] = {0xfb, 0xff, 0x01};
  EXPECT_EQ(base64url(bytes), "-_8B");
  EXPECT_EQ(base64url(std::span(bytes, 2)), "-_8");
  EXPECT_EQ(format_user_code("ABCDEFGH"), "ABCD-EFGH");
  // Text that is not eight characters long is returned as it is, without a dash.
  EXPECT_EQ(format_user_code("ABCD"), "ABCD");
  // Undoes the formatting and forgives case and blanks, so a code typed as it was displayed
  // matches its stored form.
  EXPECT_EQ(normalize_user_code(" abcd-efgh "), "ABCDEFGH");
  // The dash is escaped too, although ordinary URL encoding leaves it alone.
  EXPECT_EQ(percent_encode_strict("ABCD-EFGH"), "ABCD%2DEFGH");
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(V1Cleaning, DeviceData) {
  EXPECT_EQ(clean_device_label(std::string(70, 'a')), std::string(64, 'a'));
  EXPECT_EQ(clean_device_label(std::string("   ")), "TV");
  EXPECT_EQ(clean_device_label(std::nullopt), "TV");
  // Control characters are removed as whole characters: c2 85 is the two-byte UTF-8 form of
  // U+0085, and dropping one byte would leave broken text.
  EXPECT_EQ(clean_device_label(std::string(" Kitchen\x07 TV\xc2\x85")), "Kitchen TV");
  EXPECT_EQ(clean_group_name(std::string("  ")), std::nullopt);
  // Trimming has to follow the cut to 64: the cut leaves 63 letters and a blank, and that blank
  // must go too.
  EXPECT_EQ(clean_group_name(std::string(63, 'g') + "  x"), std::string(63, 'g'));
  EXPECT_EQ(clean_device_platform(std::string(" Android TV 12 ")), "androidtv12");
  EXPECT_EQ(clean_device_platform(std::string(30, 'a') + "b"), std::string(24, 'a'));
  EXPECT_EQ(clean_device_platform(std::string("!!")), std::nullopt);
  EXPECT_EQ(parse_device_kind(std::string(" PHONE ")), "phone");
  EXPECT_EQ(parse_device_kind(std::string("watch")), std::nullopt);
  // This key has 11 characters and is refused, while app-key-0123 below has 12 and is accepted
  // once trimmed. The next key is long enough but contains dots.
  EXPECT_EQ(hash_device_key(std::string("short-key01")), std::nullopt);
  EXPECT_EQ(hash_device_key(std::string("has.a.dot.in.it")), std::nullopt);
  EXPECT_EQ(hash_device_key(std::string(" app-key-0123 ")), hash_token("app-key-0123"));
}

// The arguments are the last touch, the stored address, the time now and the current address. A
// device is touched again after about 120 s (119 s is too soon, 121 s is enough) or at once when
// its address changes.
TEST(V1Auth, TouchInterval) {
  const std::optional<std::string> home = "192.168.1.20";
  EXPECT_TRUE(needs_touch(std::nullopt, home, 1000, home));
  EXPECT_FALSE(needs_touch(1000, home, 1000 + 119000, home));
  EXPECT_TRUE(needs_touch(1000, home, 1000 + 121000, home));
  EXPECT_TRUE(needs_touch(1000, home, 1001, std::string("10.0.0.2")));
  EXPECT_TRUE(needs_touch(1000, std::nullopt, 1001, home));
  // An unknown current address does not count as a change, so it causes no write.
  EXPECT_FALSE(needs_touch(1000, home, 1001, std::nullopt));
  // Subtracting the smallest 64-bit value from 5 would overflow, which is undefined for signed
  // integers; the answer must still be true.
  EXPECT_TRUE(needs_touch(std::numeric_limits<std::int64_t>::min(), home, 5, home));
}

// The statuses separate three kinds of fault: 415 for the media type, 400 for text that is not one
// JSON value, and 422 for valid JSON of the wrong shape. A repeated known field is a shape fault,
// while null values and unknown members are accepted.
TEST(V1Body, RefusalsAndFields) {
  // label takes the default kind, which is text; a count accepts whole numbers from zero up.
  const std::vector<BodyField> fields{{"label"}, {"olderThanDays", FieldKind::count}};
  struct Case {
    const char* content_type;
    const char* body;
    BodyMedia media;
    unsigned status;  // 0: read
  } cases[] = {
      {"", "{}", BodyMedia::any_json, 415},
      {"text/plain", "{}", BodyMedia::any_json, 415},
      {"application/x-www-form-urlencoded", "label=x", BodyMedia::plain_json, 415},
      {"application/vnd.app+json", "{}", BodyMedia::plain_json, 415},
      {"application/vnd.app+json", "{}", BodyMedia::any_json, 0},
      {"Application/JSON; charset=utf-8", "{}", BodyMedia::plain_json, 0},
      {"application/json", "", BodyMedia::any_json, 400},
      {"application/json", "{\"label\":", BodyMedia::any_json, 400},
      {"application/json", "{} {}", BodyMedia::any_json, 400},
      {"application/json", "[]", BodyMedia::any_json, 422},
      {"application/json", "{\"label\": 5}", BodyMedia::any_json, 422},
      {"application/json", "{\"label\": \"a\", \"label\": \"b\"}", BodyMedia::any_json, 422},
      {"application/json", "{\"olderThanDays\": -1}", BodyMedia::any_json, 422},
      {"application/json", "{\"olderThanDays\": 1.5}", BodyMedia::any_json, 422},
      {"application/json", "{\"label\": null, \"other\": [1]}", BodyMedia::any_json, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type) + " " + c.body);
    auto r = parse_json_body_text(c.content_type, c.body, c.media, fields);
    if (c.status == 0) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(*r.error().headers.get("content-type"), "text/plain; charset=utf-8");
    }
  }
  // Valid JSON, but nested past the bound: refused as unreadable, not as a type.
  const std::string deep = "{\"label\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto nested = parse_json_body_text("application/json", deep, BodyMedia::any_json, fields);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().status, 400u);
  EXPECT_EQ(nested.error().body.bytes, "Failed to parse the request body as JSON: nested deeper than 64 levels");
  auto ok = parse_json_body_text("application/json", "{\"label\":\"x\",\"olderThanDays\":3}", BodyMedia::any_json,
                                 fields);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text("label"), "x");
  EXPECT_EQ(ok->count("olderThanDays"), 3u);
  // A missing value means 14 days; given ones are clamped to the range 1 to 365, so 0 becomes 1
  // and not "everything".
  EXPECT_EQ(prune_days(std::nullopt), 14u);
  EXPECT_EQ(prune_days(0), 1u);
  EXPECT_EQ(prune_days(1000), 365u);
}

// No value for verified leaves the mark out altogether, which is a different case from a mark that
// says false. An empty content type likewise leaves the header out.
mux::Request owner_request(std::optional<bool> verified, std::string content_type, std::string body) {
  mux::Request req;
  req.method = "POST";
  if (!content_type.empty()) req.headers.add("Content-Type", content_type);
  req.body = router_test::body_of(std::move(body));
  if (verified) req.ext.insert(auth::OwnerSurfaceVerified{*verified});
  return req;
}

TEST(V1Owner, BodyIsReadBeforeTheOwnerCheck) {
  router_test::Runtime rt;
  // The refusals below never reach the handler state.
  SharedAppState none;
  // A request with no mark is refused just like one marked false. Listing takes no body, so the
  // missing content type does not matter.
  EXPECT_EQ(rt.run(list_local_devices(none, owner_request(std::nullopt, "", ""))).status, 403u);
  auto forbidden = rt.run(approve_device_code(none, owner_request(false, "application/json", "{}")));
  EXPECT_EQ(forbidden.status, 403u);
  EXPECT_EQ(forbidden.body.bytes, R"({"error":"forbidden"})");
  EXPECT_EQ(*forbidden.headers.get("content-type"), "application/json");
  // The caller is not the owner, yet the broken body decides the answer: 400, not 403.
  EXPECT_EQ(rt.run(approve_device_code(none, owner_request(false, "application/json", "{"))).status, 400u);
  EXPECT_EQ(rt.run(revoke_local_device(none, owner_request(true, "text/plain", "{}"))).status, 415u);
  EXPECT_EQ(rt.run(prune_inactive_devices(none, owner_request(true, "", ""))).status, 415u);
  // Here an empty body gets as far as the owner check, where the shared body reader would answer
  // 400. The content type is still required, as the line before shows.
  EXPECT_EQ(rt.run(prune_inactive_devices(none, owner_request(false, "application/json", ""))).status, 403u);
  // A group id of blanks counts as missing, and the answer names the field.
  auto missing = rt.run(revoke_device_group(none, owner_request(true, "application/json", "{\"groupId\":\" \"}")));
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.body.bytes, R"({"error":"bad_request","field":"groupId"})");
}

TEST(V1Library, ItemsLimitsAndName) {
  auto rec = [](std::string category, std::string data, std::int64_t ts) {
    TorrentRecord r;
    r.category = std::move(category);
    r.data = std::move(data);
    r.timestamp = ts;
    return r;
  };
  std::vector<TorrentRecord> records{
      rec("Series", R"({"tmdb_id": 603})", 30), rec("movie", R"({"tmdbId": "603"})", 29),
      rec("", R"({"tmdbId": 0})", 28),           rec("", R"({"id": 7, "tmdbId": "x"})", 27),
      rec("", "not json", 26),                   rec("tv", R"({"id": 11})", 25),
  };
  // Six records give two items. "Series" becomes tv, and the movie record with the same id 603
  // adds no second item. The records with id 0, with tmdbId "x" and with unreadable data add
  // nothing and cause no error. A plain id serves for the last record, which has no tmdb member.
  auto items = library_items(records, 20);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (LibraryItem{"tv", 603, "30"}));
  EXPECT_EQ(items[1], (LibraryItem{"tv", 11, "25"}));
  EXPECT_EQ(library_items(records, 1).size(), 1u);
  // Limits are clamped to 1 to 100, a missing or unreadable one gives 20, and the first of two
  // counts.
  EXPECT_EQ(library_limit("limit=0"), 1u);
  EXPECT_EQ(library_limit("limit=250"), 100u);
  EXPECT_EQ(library_limit("limit=abc"), 20u);
  EXPECT_EQ(library_limit("limit=5&limit=50"), 5u);
  EXPECT_EQ(library_limit(""), 20u);
  EXPECT_EQ(service_name("   "), "corvanta");
  // The default name is recognised in capitals and put in its usual lower-case form; other names
  // keep their case, as "Den" does.
  EXPECT_EQ(service_name("CORVANTA"), "corvanta");
  EXPECT_EQ(service_name("  Den  "), "Den");
  EXPECT_EQ(server_icon_uri().size(), 1408u);
  EXPECT_TRUE(server_icon_uri().starts_with("data:image/svg+xml,"));
}

TEST(V1Diag, SizesAndTheSharedBuffer) {
  EXPECT_EQ(*diag_size_param(""), kDiagDefaultBytes);
  EXPECT_EQ(*diag_size_param("bytes="), kDiagDefaultBytes);
  EXPECT_EQ(*diag_size_param("bytes=1"), 1u);
  // A size above the maximum is lowered to it, but zero and non-numbers are refused with the
  // parameter's name as the error.
  EXPECT_EQ(*diag_size_param("bytes=209715201"), kDiagMaxBytes);
  EXPECT_EQ(diag_size_param("bytes=0").error(), "bytes");
  EXPECT_EQ(diag_size_param("bytes=abc").error(), "bytes");
  EXPECT_EQ(*parse_download_size(" 1 "), 1048576u);
  // Sizes are in MiB and capped: 600 gives 536870912 bytes, which is 512 MiB.
  EXPECT_EQ(*parse_download_size("600"), 536870912u);
  EXPECT_FALSE(parse_download_size("0"));
  EXPECT_FALSE(parse_download_size("x"));

  router_test::Runtime rt;
  // Asks for the payload on a runtime thread while this thread does the same. Equal pointers show
  // that both got one shared buffer and not two equal copies.
  auto a = rt.start([]() -> boost::asio::awaitable<std::shared_ptr<const std::string>> { co_return diag_payload(); }());
  auto b = diag_payload();
  EXPECT_EQ(a.get().get(), b.get());
  EXPECT_EQ(b->size(), kDiagPayloadBytes);

  // One byte more than the buffer holds, so the body has to start over at the buffer's first byte
  // to reach its length.
  auto r = diag_payload_response(kDiagPayloadBytes + 1);
  EXPECT_EQ(r.body.length, kDiagPayloadBytes + 1);
  EXPECT_EQ(*r.headers.get("cache-control"), "no-store");
  std::string got;
  mux::CancelSignal gone;
  // The pointers are passed as parameters because a coroutine copies those into its own frame,
  // whereas captures would stay in the lambda object.
  auto next = [](mux::BodyProducer* p, mux::CancelSignal* g) -> boost::asio::awaitable<std::optional<std::string>> {
    auto chunk = co_await p->next(*g);
    if (!chunk) co_return std::nullopt;
    co_return std::move(*chunk);
  };
  for (;;) {
    auto chunk = rt.run(next(r.body.producer.get(), &gone));
    ASSERT_TRUE(chunk);
    // An empty chunk marks the end; an error arrives as no value and is caught by the assertion
    // before it.
    if (chunk->empty()) break;
    EXPECT_LE(chunk->size(), kDiagChunkBytes);
    got += *chunk;
  }
  ASSERT_EQ(got.size(), kDiagPayloadBytes + 1);
  EXPECT_EQ(got.substr(0, kDiagPayloadBytes), *b);
  // The extra byte must be the first one of the payload again.
  EXPECT_EQ(got.back(), (*b)[0]);
}

}  // namespace
}  // namespace corvanta::v1

// The access layer through the router: both regimes, Host and Origin
// checks, malformed paths and repeated query keys. Peers other than loopback
// are simulated with the PeerAddr extension.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>

#include "auth/access_rules.hpp"
#include "auth/client_address.hpp"
#include "auth/login_throttle.hpp"
#include "auth/owner_credentials.hpp"
#include "lib/base64.hpp"
#include "lib/ip_text.hpp"
#include "db/settings_store.hpp"
#include "db/torrent_rows.hpp"
#include "http/router_test_support.hpp"
#include "router/build_router.hpp"
#include "ui/panel_assets.hpp"

namespace corvanta::router {
namespace {

using router_test::make_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKnown = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kUnknown = "fedcba9876543210fedcba9876543210fedcba98";
// Goes into the app state in build() and into token(). Both must use the same value, or the tokens
// the tests send would not be accepted.
constexpr const char* kSecret = "viewer-secret-for-tests";

// Stand-ins for routes whose handlers come later: they tell whether the
// request may act as the owner.
mux::Handler verified_probe() {
  return [](mux::Request req) -> boost::asio::awaitable<mux::Response> {
    // Three answers rather than two: "unset" means that nothing ran ahead of the handler to set
    // the mark, which must not pass for "guest".
    const auto* v = req.ext.get<auth::OwnerSurfaceVerified>();
    co_return mux::Response::text(200, v ? (v->value ? "owner" : "guest") : "unset");
  };
}

// Answers the client key of the address the access layer set.
mux::Handler client_probe() {
  return [](mux::Request req) -> boost::asio::awaitable<mux::Response> {
    // Answers the key and not the plain address, so an IPv6 client shows as its /64 and a mapped
    // address as IPv4.
    const auto* c = req.ext.get<auth::ClientAddress>();
    co_return mux::Response::text(200, c ? auth::client_key(c->value) : "unset");
  };
}

// Holds the paths the tests probe. "/", "/echo" and "/api/config" are absent because build_router
// brings them itself.
RouteTable stand_in_routes() {
  RouteTable t;
  t.add("/client", Methods::any(), client_probe());
  for (const char* p : {"/stream", "/stream/{*name}", "/play/{hash}/{idx}", "/gst/{hash}/{resource}",
                        "/torrents", "/api/v1/me", "/api/v1/local/devices", "/api/sources"})
    t.add(p, Methods::any(), verified_probe());
  return t;
}

// Builds the header value with a base64 encoder written out here, so the tests do not lean on the
// project's own base64 code. For "admin:pw" the last group is the two bytes "pw", which give "cHc"
// and one "=", making "YWRtaW46cHc=" in all.
std::string basic(const std::string& user, const std::string& pass) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + pass, out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps a byte of 0x80 or above from being sign-extended, which would set the high
    // bits of n and spoil the other characters of the group.
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    // A group with one byte left ends in "==", one with two bytes in "=".
    out += i + 1 < in.size() ? k[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[n & 63] : '=';
  }
  return "Basic " + out;
}

// A test calls build() before its first request, since router_ is empty until then. Settings may
// be saved before or after, because the router reads the password anew for a request.
class AccessTest : public ::testing::Test {
 protected:
  // Stored after the router exists, so only the torrents table knows it.
  void store_known() {
    TorrentRecord rec;
    rec.hash = kKnown;
    rec.title = "Known";
    // An ASSERT in a helper leaves just the helper; the test itself goes on, with the failure
    // recorded.
    ASSERT_TRUE(upsert_torrent_record(db_.db(), rec));
  }

  // May be called again within a test: it replaces app_ and router_ while the database stays. If
  // the state cannot be made, it returns early and router_ keeps its former value.
  void build(ServerConfig config = {}) {
    AppStateInputs inputs{std::move(config), db_.db(), nullptr, kSecret, {}, nullptr, 8090, nullptr, {}, {}};
    auto state = new_app_state(std::move(inputs));
    ASSERT_TRUE(state) << state.error();
    app_ = *state;
    RouterInputs in;
    in.app = app_;
    // The name behind the Host check: "media-pc.local:8090" is accepted for it, whatever the
    // letter case and with the ".local" ending and a port.
    in.machine = std::optional<std::string>("Media-PC");
    router_ = build_router(std::move(in), stand_in_routes());
  }
  // The second key makes the stored password win over the configured one.
  // EnvironmentPasswordAndItsOverride relies on the same pair with a blank password.
  void set_password(const std::string& pw) {
    nlohmann::json patch = {{"authPassword", pw}, {"authPasswordOverridden", true}};
    ASSERT_TRUE(save_settings(db_.db(), patch));
  }
  // Derived from the settings as they are now, so call it after set_password(); a token taken
  // earlier would belong to the former password.
  std::string token() const {
    auto s = db_.db().current_settings();
    return auth::viewer_token(kSecret, auth::effective_owner_password(app_->config, *s).token_key());
  }
  mux::Response call(mux::Request req) { return rt_.call(router_, std::move(req)); }
  // Parses without exceptions: a body that is no JSON, or has no "error", gives an empty string,
  // which then fails the comparison in the test.
  static std::string error_of(const mux::Response& r) {
    auto j = nlohmann::json::parse(r.body.bytes, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : "";
  }

  // Must stay ahead of db_, whose initializer takes its executor. Members are destroyed in
  // reverse, so the router and the app go before the database and the runtime.
  router_test::Runtime rt_;
  router_test::TempDb db_{rt_.executor()};
  SharedAppState app_;
  mux::Handler router_;
};

struct Case {
  const char* name;
  // An empty peer means a request without a peer address, which the access layer treats as a case
  // of its own.
  std::string method, target, peer;
  Headers headers;
  unsigned status;
  std::string body_or_error;  // the body of a pass, else the error text
};

// Sends the cases in order through one router, so what the app remembers, such as known hashes and
// failed logins, carries over from row to row. Adding or moving rows can change the later ones.
void run_cases(AccessTest& t, mux::Handler& router, router_test::Runtime& rt,
               const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto resp = rt.call(router, make_request(c.method, c.target, c.peer, c.headers));
    EXPECT_EQ(resp.status, c.status) << c.name << ": " << resp.body.bytes;
    // These three answers are compared as plain bodies, empty for 404 and 405 in the tables. Other
    // statuses carry a JSON object, of which just the "error" text is compared.
    if (c.status == 200 || c.status == 404 || c.status == 405)
      EXPECT_EQ(resp.body.bytes, c.body_or_error) << c.name;
    else
      EXPECT_EQ(nlohmann::json::parse(resp.body.bytes, nullptr, false).value("error", ""),
                c.body_or_error)
          << c.name;
  }
  (void)t;
}

const std::string kPublicText =
    "Public network access is blocked until a password is set via CORVANTA_PASS or local settings";
const std::string kHostText =
    "This address can open corvanta settings only with a password. Open the server by its IP address "
    "or computer name, or set a password to use this address.";

// Private and loopback peers pass without a password, and a mapped address counts as its IPv4
// form. Passing is not owning: a foreign Origin or an unknown Host turns the caller into a guest
// on shared routes such as "/torrents", but is refused on owner routes, with 403 for the Origin
// and 421 for the Host.
TEST_F(AccessTest, WithoutPasswordOnlyTheLocalNetworkPasses) {
  build();
  run_cases(*this, router_, rt_, {
      {"loopback", "GET", "/echo", "127.0.0.1", {}, 200, "corvanta 0.1.8"},
      {"lan", "GET", "/echo", "192.168.1.20", {}, 200, "corvanta 0.1.8"},
      {"lan mapped v6", "GET", "/echo", "::ffff:10.0.0.9", {}, 200, "corvanta 0.1.8"},
      {"public", "GET", "/echo", "203.0.113.7", {}, 403, kPublicText},
      {"no peer", "GET", "/echo", "", {}, 403,
       "Peer address unavailable; access denied until a password is set"},
      {"lan same-origin is owner", "POST", "/torrents", "192.168.1.20",
       {{"origin", "http://192.168.1.5:8090"}}, 200, "owner"},
      {"lan other origin is guest", "POST", "/torrents", "192.168.1.20",
       {{"origin", "http://other.lan"}}, 200, "guest"},
      {"unknown host is guest", "GET", "/torrents", "192.168.1.20", {{"host", "evil.example"}}, 200,
       "guest"},
      {"owner page, unknown host", "GET", "/api/sources", "192.168.1.20", {{"host", "evil.example"}},
       421, kHostText},
      {"owner page, ip host", "GET", "/api/sources", "192.168.1.20", {}, 200, "owner"},
      {"owner page, machine name", "GET", "/api/sources", "192.168.1.20",
       {{"host", "media-pc.local:8090"}}, 200, "owner"},
      {"owner page, cross origin", "POST", "/api/config", "192.168.1.20",
       {{"origin", "http://other.lan"}}, 403, "Cross-origin access denied"},
      {"index with foreign origin is not the owner surface", "GET", "/", "192.168.1.20",
       {{"origin", "http://other.lan"}, {"host", "evil.example"}}, 200, "corvanta 0.1.8"},
      {"device api from public", "GET", "/api/v1/me", "203.0.113.7", {}, 200, "guest"},
      {"local device admin from public", "GET", "/api/v1/local/devices", "203.0.113.7", {}, 403,
       kPublicText},
  });
}

// The owner gets the page; every file comes from memory with its type, the
// content policy and no caching; the page runs no inline script.
TEST_F(AccessTest, PanelFilesComeWithTheirTypeAndThePolicy) {
  build();
  auto page = call(make_request("GET", "/", "127.0.0.1"));
  // An ASSERT, because the checks below dereference headers that a refusal might not carry.
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(*page.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.bytes, std::string(ui::panel_page()));
  EXPECT_NE(page.body.bytes.find("<div id=\"app\"></div>"), std::string::npos);
  // Matches the bare tag alone, so a script element that loads a file through src is still
  // allowed. The policy checked below, with its default of 'self', is what makes a browser refuse
  // inline code.
  EXPECT_EQ(page.body.bytes.find("<script>"), std::string::npos);
  // Looks for the start of attributes such as onclick. It is a plain text search, so an ordinary
  // word beginning with "on" after a space would fail it too; mind that when changing the page's
  // text.
  EXPECT_EQ(page.body.bytes.find(" on"), std::string::npos) << "no inline handlers";
  std::vector<std::pair<std::string, mux::Response>> answers;
  answers.emplace_back("/index.html", call(make_request("GET", "/index.html", "127.0.0.1")));
  for (const auto& f : ui::panel_files()) {
    auto r = call(make_request("GET", std::string(f.path), "127.0.0.1"));
    EXPECT_EQ(r.body.bytes, std::string(f.bytes)) << f.path;
    EXPECT_EQ(*r.headers.get("content-type"), std::string(f.content_type)) << f.path;
    answers.emplace_back(std::string(f.path), std::move(r));
  }
  // "/index.html" and seven panel files; "/" joins after this line. A file added to the panel
  // changes the number.
  EXPECT_EQ(answers.size(), 8u);
  answers.emplace_back("/", std::move(page));
  for (const auto& [path, r] : answers) {
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_FALSE(r.body.bytes.empty()) << path;
    // Asserted because the next check dereferences the pointer.
    ASSERT_TRUE(r.headers.get("content-security-policy")) << path;
    EXPECT_EQ(*r.headers.get("content-security-policy"),
              "default-src 'self'; img-src 'self' data:; style-src 'self'; frame-ancestors 'none'")
        << path;
    EXPECT_EQ(*r.headers.get("cache-control"), "no-store") << path;
  }
}

TEST_F(AccessTest, TrustedProxyForwardsTheClientAddress) {
  ServerConfig config;
  config.trust_proxy = true;
  build(config);
  run_cases(*this, router_, rt_, {
      {"lan proxy, lan client", "GET", "/echo", "10.0.0.1",
       {{"x-forwarded-for", "203.0.113.7, 10.0.0.2"}}, 200, "corvanta 0.1.8"},
      {"lan proxy, public client", "GET", "/echo", "10.0.0.1", {{"x-forwarded-for", "203.0.113.7"}},
       403, kPublicText},
      {"lan proxy, x-real-ip", "GET", "/echo", "10.0.0.1", {{"x-real-ip", "203.0.113.7"}}, 403,
       kPublicText},
      {"bad forwarded value keeps the proxy", "GET", "/echo", "10.0.0.1",
       {{"x-forwarded-for", "junk"}, {"x-real-ip", "203.0.113.7"}}, 200, "corvanta 0.1.8"},
      {"public peer: headers ignored", "GET", "/echo", "203.0.113.9",
       {{"x-forwarded-for", "10.0.0.2"}}, 403, kPublicText},
      {"the route sees the forwarded client", "GET", "/client", "10.0.0.1",
       {{"x-forwarded-for", "203.0.113.7, 10.0.0.2"}}, 200, "10.0.0.2"},
      {"the route sees a peer without forwarding", "GET", "/client", "::ffff:192.168.1.9", {}, 200, "192.168.1.9"},
  });
}

TEST_F(AccessTest, TrustProxyListTrustsOnlyTheListedProxies) {
  ServerConfig config;
  config.trust_proxy = true;
  // A list narrows the trust to its entries: other local peers, and even loopback, are then
  // ordinary clients whose forwarding headers have no effect.
  config.trusted_proxies = {*parse_ip_address("10.0.0.5")};
  build(config);
  const Headers public_client = {{"x-forwarded-for", "203.0.113.7"}};
  run_cases(*this, router_, rt_, {
      {"listed proxy, public client", "GET", "/echo", "10.0.0.5", public_client, 403, kPublicText},
      {"listed proxy, the route sees the client", "GET", "/client", "10.0.0.5", {{"x-forwarded-for", "10.0.0.9"}},
       200, "10.0.0.9"},
      {"other lan peer is no proxy", "GET", "/echo", "10.0.0.1", public_client, 200, "corvanta 0.1.8"},
      {"other lan peer: its own address", "GET", "/client", "10.0.0.1", public_client, 200, "10.0.0.1"},
      {"loopback is no proxy unless listed", "GET", "/client", "127.0.0.1", {{"x-real-ip", "10.0.0.9"}}, 200,
       "127.0.0.1"},
      {"last entry over all lines", "GET", "/client", "10.0.0.5",
       {{"x-forwarded-for", "198.51.100.1"}, {"x-forwarded-for", "10.0.0.9, 10.0.0.2"}}, 200, "10.0.0.2"},
      // A forwarded list that names no client leaves the proxy's address: the
      // client's own X-Real-IP must not choose its key instead.
      {"a line that is not text", "GET", "/client", "10.0.0.5",
       {{"x-forwarded-for", "\x80"}, {"x-real-ip", "10.0.0.77"}}, 200, "10.0.0.5"},
      {"a last entry that is no address", "GET", "/client", "10.0.0.5",
       {{"x-forwarded-for", "10.0.0.9, unknown"}, {"x-real-ip", "10.0.0.77"}}, 200, "10.0.0.5"},
      {"x-real-ip without a forwarded list", "GET", "/client", "10.0.0.5", {{"x-real-ip", "10.0.0.77"}}, 200,
       "10.0.0.77"},
  });
}

// The handler must see the address that the access decision was based on. Just the "forwarded" row
// changes with the trust setting. fd00::1:2:3:4 spells out as fd00:0:0:0:1:2:3:4, whose first 64
// bits give "fd00::/64".
TEST_F(AccessTest, TheRoutesGetTheClientAddressTheLayerJudged) {
  for (bool trusted : {false, true}) {
    ServerConfig config;
    config.trust_proxy = trusted;
    build(config);
    run_cases(*this, router_, rt_, {
        {"peer", "GET", "/client", "10.0.0.1", {}, 200, "10.0.0.1"},
        {"forwarded", "GET", "/client", "10.0.0.1", {{"x-forwarded-for", "10.0.0.9, 10.0.0.2"}}, 200,
         trusted ? "10.0.0.2" : "10.0.0.1"},
        {"IPv6 by its /64", "GET", "/client", "fd00::1:2:3:4", {}, 200, "fd00::/64"},
        {"IPv4-mapped", "GET", "/client", "::ffff:192.168.1.5", {}, 200, "192.168.1.5"},
    });
  }
}

TEST_F(AccessTest, WithPasswordCredentialsTokensAndStreamLinks) {
  set_password("hunter2");
  build();
  // Comes after build(), so the app's set of known hashes was made without this torrent.
  store_known();
  // Pins the starting point: the first known link in the table has to be found in the database,
  // and the check after the table shows that the set has learned it.
  ASSERT_FALSE(app_->known_hashes->contains_link(kKnown));
  const std::string tok = token();
  ASSERT_EQ(tok.size(), 64u);
  // Strings instead of the char pointers, because the rows join them to literals with +.
  const std::string known = kKnown, unknown = kUnknown;
  const std::string pub = "203.0.113.7";
  // A stream link passes without credentials if it is a GET or HEAD for the bare hash of a stored
  // torrent, in either letter case, with "play" and without "stat" or "m3u". The viewer token
  // yields a guest and is refused on owner routes. A malformed Basic header counts as no
  // credentials, so a known link still passes, but it keeps the query token from being used. Two
  // wrong logins in a row are far below the ten that lock a peer.
  run_cases(*this, router_, rt_, {
      {"no credentials", "GET", "/echo", pub, {}, 401, "Authentication required"},
      {"wrong password", "GET", "/echo", pub, {{"authorization", basic("admin", "nope")}}, 401,
       "Authentication required"},
      {"wrong user", "GET", "/echo", pub, {{"authorization", basic("root", "hunter2")}}, 401,
       "Authentication required"},
      {"right credentials", "GET", "/echo", pub, {{"authorization", basic("admin", "hunter2")}}, 200,
       "corvanta 0.1.8"},
      {"right credentials, same origin: owner", "POST", "/torrents", pub,
       {{"authorization", basic("admin", "hunter2")}, {"origin", "http://192.168.1.5:8090"}}, 200,
       "owner"},
      {"cross-origin form post", "POST", "/torrents", pub,
       {{"authorization", basic("admin", "hunter2")}, {"origin", "http://other.lan"},
        {"content-type", "application/x-www-form-urlencoded"}}, 200, "guest"},
      {"cross-origin form post, navigate", "POST", "/torrents", pub,
       {{"authorization", basic("admin", "hunter2")}, {"origin", "http://other.lan"},
        {"content-type", "application/x-www-form-urlencoded"}, {"sec-fetch-mode", "navigate"}},
       403, "Cross-origin Basic auth mutation denied"},
      {"cross-origin owner config", "POST", "/api/config", pub,
       {{"authorization", basic("admin", "hunter2")}, {"origin", "http://other.lan"},
        {"content-type", "application/json"}}, 403, "Cross-origin access denied"},
      {"bearer viewer token", "GET", "/torrents", pub, {{"authorization", "Bearer " + tok}}, 200,
       "guest"},
      {"query viewer token", "GET", "/stream?link=x&token=" + tok, pub, {}, 200, "guest"},
      {"wrong token", "GET", "/torrents?token=abc", pub, {}, 401, "Authentication required"},
      {"token on owner surface", "GET", "/api/sources", pub, {{"authorization", "Bearer " + tok}},
       401, "Authentication required"},
      {"known stream link", "GET", "/stream?link=" + known + "&index=1&play", pub, {}, 200, "guest"},
      {"known link, upper case", "HEAD", "/stream/x.mkv?play&link=0123456789ABCDEF0123456789ABCDEF01234567", pub, {},
       200, ""},
      {"unknown stream link", "GET", "/stream?link=" + unknown + "&play", pub, {}, 401,
       "Authentication required"},
      {"known link with stat", "GET", "/stream?link=" + known + "&play&stat", pub, {}, 401,
       "Authentication required"},
      {"known link with m3u", "GET", "/stream?link=" + known + "&play&m3u", pub, {}, 401,
       "Authentication required"},
      {"known link without play", "GET", "/stream?link=" + known, pub, {}, 401,
       "Authentication required"},
      {"magnet link", "GET", "/stream?play&link=magnet:?xt=urn:btih:" + known, pub, {}, 401,
       "Authentication required"},
      {"known link, POST", "POST", "/stream?link=" + known + "&play", pub, {}, 401,
       "Authentication required"},
      {"play known", "GET", "/play/" + known + "/0", pub, {}, 200, "guest"},
      {"play bad index", "GET", "/play/" + known + "/x", pub, {}, 401, "Authentication required"},
      {"play unknown", "GET", "/play/" + unknown + "/1", pub, {}, 401, "Authentication required"},
      {"gst segment", "GET", "/gst/" + known + "/seg-00012.m4s", pub, {}, 200, "guest"},
      {"gst master", "GET", "/gst/" + known + "/master.m3u8", pub, {}, 200, "guest"},
      {"gst probe", "GET", "/gst/" + known + "/probe", pub, {}, 401, "Authentication required"},
      {"malformed basic is no credentials", "GET", "/play/" + known + "/1", pub,
       {{"authorization", "Basic !!!"}}, 200, "guest"},
      {"malformed basic ignores query token", "GET", "/torrents?token=" + tok, pub,
       {{"authorization", "Basic !!!"}}, 401, "Authentication required"},
      {"device api without credentials", "GET", "/api/v1/me", pub, {}, 200, "guest"},
      {"local device admin without credentials", "GET", "/api/v1/local/devices", pub, {}, 401,
       "Authentication required"},
      {"local device admin with viewer token", "GET", "/api/v1/local/devices", pub,
       {{"authorization", "Bearer " + tok}}, 401, "Authentication required"},
      {"local device admin with basic", "GET", "/api/v1/local/devices", pub,
       {{"authorization", basic("admin", "hunter2")}}, 200, "owner"},
  });
  // The library lookup remembers the stored hash.
  EXPECT_TRUE(app_->known_hashes->contains_link(kKnown));
}

TEST_F(AccessTest, FailedLoginsFromOnePeerAreThrottled) {
  set_password("hunter2");
  build();
  const std::string attacker = "203.0.113.7", other = "203.0.113.8";
  auto login = [&](const std::string& peer, const std::string& pass) {
    return call(make_request("GET", "/echo", peer, {{"authorization", basic("admin", pass)}}));
  };
  // The tenth wrong password is still answered 401: the limit shows on the next try. The passwords
  // differ, so these are ten separate guesses and not one repeated.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(attacker, "nope" + std::to_string(i)).status, 401u);
  // Now even the right password is refused before any check, with a wait.
  auto refused = login(attacker, "hunter2");
  // 429 for the correct password shows that the lock is looked at before the password.
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(error_of(refused), "Too many failed logins; try again later");
  const std::string* wait = refused.headers.get("retry-after");
  ASSERT_TRUE(wait);
  // The throttle runs on the real clock here, so the wait is checked as a range from 1 to 300
  // seconds, not as an exact number.
  EXPECT_GT(std::stoi(*wait), 0);
  EXPECT_LE(std::stoi(*wait), 300);
  // Other peers and other credentials kinds are untouched.
  EXPECT_EQ(login(other, "hunter2").status, 200u);
  // The lock covers password logins: a viewer token from the very same address still passes.
  EXPECT_EQ(call(make_request("GET", "/torrents", attacker, {{"authorization", "Bearer " + token()}})).status,
            200u);
}

// One failed check from `peer`; false when the throttle refused it.
bool fail_once(auth::LoginThrottle& t, const boost::asio::ip::address& peer) {
  // begin() takes one of the peer's attempts at once; failed() then turns it into a recorded
  // failure.
  auto attempt = t.begin(peer);
  if (!attempt) return false;
  attempt->failed();
  return true;
}

// Asking is not free. If the peer is admitted, the attempt is dropped unsettled on return and
// counts as a failure, so use this where a refusal is expected, or where one more failure does not
// matter.
std::optional<std::chrono::seconds> refusal(auth::LoginThrottle& t, const boost::asio::ip::address& peer) {
  auto attempt = t.begin(peer);
  if (attempt) return std::nullopt;
  return attempt.error().retry_after;
}

TEST(LoginThrottle, WindowSuccessAndAddressGrouping) {
  using Clock = auth::LoginThrottle::Clock;
  // The throttle reads this variable through the lambda, so adding to it moves the throttle's time
  // and the test needs no sleeping.
  Clock::time_point now{};
  // Three failures within 60 seconds lock a peer.
  auth::LoginThrottle t({3, std::chrono::seconds(60), 2}, [&] { return now; });
  auto a = boost::asio::ip::make_address("198.51.100.1");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fail_once(t, a));
    now += std::chrono::seconds(10);
  }
  // Failures at 0, 10, 20 s; now 30 s: the first ages out at 60 s.
  EXPECT_EQ(refusal(t, a), std::chrono::seconds(30));
  now += std::chrono::seconds(30);
  // At 60 s the failure from 0 s has just aged out, leaving those at 10 and 20 s. This one makes
  // three again, so the next line finds the peer locked.
  EXPECT_TRUE(fail_once(t, a));
  EXPECT_TRUE(refusal(t, a));
  now += std::chrono::seconds(30);  // one failure left in the window
  {
    auto right = t.begin(a);
    ASSERT_TRUE(right);
    right->succeeded();
  }
  // Three failures fit because the success wiped the one left from 60 s. Had it stayed, the third
  // would be refused.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail_once(t, a)) << i;

  // One IPv6 /64 is one peer; a v4-mapped address is its IPv4 address.
  auto v6a = boost::asio::ip::make_address("2001:db8:1:2::1");
  auto v6b = boost::asio::ip::make_address("2001:db8:1:2:ffff::9");
  auto v6c = boost::asio::ip::make_address("2001:db8:1:3::1");
  // Alternates between two addresses of the same /64, v6b, v6a, v6b, so neither reaches three
  // alone and the lock on both shows that they share a count.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail_once(t, i % 2 ? v6a : v6b));
  EXPECT_TRUE(refusal(t, v6a));
  EXPECT_TRUE(refusal(t, v6b));
  // The neighbouring /64 has a count of its own. This question itself leaves a failure there,
  // which nothing below depends on.
  EXPECT_FALSE(refusal(t, v6c));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail_once(t, boost::asio::ip::make_address("::ffff:198.51.100.2")));
  EXPECT_TRUE(refusal(t, boost::asio::ip::make_address("198.51.100.2")));
}

// The limit covers failures and checks still running together. Otherwise a peer could start many
// guesses at once, before the first of them is counted.
TEST(LoginThrottle, ChecksUnderWayHoldTheirAttempts) {
  using Clock = auth::LoginThrottle::Clock;
  Clock::time_point now{};
  auth::LoginThrottle t({3, std::chrono::seconds(60), 8, 4}, [&] { return now; });
  auto a = boost::asio::ip::make_address("198.51.100.1");
  auto b = boost::asio::ip::make_address("198.51.100.2");
  {
    // Three checks begun and none settled: a fourth is refused at once.
    std::vector<auth::LoginThrottle::Attempt> running;
    for (int i = 0; i < 3; ++i) {
      auto attempt = t.begin(a);
      ASSERT_TRUE(attempt) << i;
      // A moved-from attempt must not settle when it goes out of scope. If it did, it would count
      // as a failure, and the refusal below would name 60 seconds instead of 1.
      running.push_back(std::move(*attempt));
    }
    // No failure is recorded yet, so there is none to wait out. The answer is a short second,
    // since a running check may settle at any moment.
    EXPECT_EQ(refusal(t, a), std::chrono::seconds(1));
    // The right password among them clears the failures of the others so
    // far, not those still running.
    running[0].failed();
    running[1].succeeded();
    // After the success just running[2] is held, which leaves room for two failures. With them the
    // three are used up, and the wait stays at one second because one of them is still running.
    EXPECT_TRUE(fail_once(t, a));
    EXPECT_TRUE(fail_once(t, a));
    EXPECT_EQ(refusal(t, a), std::chrono::seconds(1));
    running[2].failed();
    // All three are recorded failures at the present time, so the wait is the full window.
    EXPECT_EQ(refusal(t, a), std::chrono::seconds(60));
  }
  now += std::chrono::seconds(60);
  {
    // A check dropped unsettled counts as failed.
    auto dropped = t.begin(b);
    ASSERT_TRUE(dropped);
  }
  // Along with the dropped attempt these two make three failures, which the full wait below
  // confirms. A caller that gives up early, for example through an error, therefore gains no free
  // guess.
  EXPECT_TRUE(fail_once(t, b));
  EXPECT_TRUE(fail_once(t, b));
  EXPECT_EQ(refusal(t, b), std::chrono::seconds(60));

}

// The refusal of a slot wait; none when the slot was taken.
boost::asio::awaitable<std::optional<auth::LoginThrottle::Refusal>> slot_refusal(auth::LoginThrottle::Attempt& a) {
  // The attempt is held by reference across the suspension, so it must outlive the wait; the tests
  // keep it in an owner of their own while the coroutine runs.
  auto taken = co_await a.take_slot();
  if (taken) co_return std::nullopt;
  co_return taken.error();
}

// Key derivations over all peers are bounded: one beyond the slots waits its
// turn in a bounded queue, for a bounded time, and one refused for room is
// no failed guess of its peer.
TEST(LoginThrottle, BeyondTheSlotsACheckWaitsItsTurn) {
  using Attempt = auth::LoginThrottle::Attempt;
  using Reason = auth::LoginThrottle::Refusal::Reason;
  router_test::Runtime rt;
  auth::LoginThrottle::Clock::time_point now{};
  // After the failure limit and window come, from the fourth value on, two slots, one waiting
  // place and a wait of an hour, long enough that no wait ends by itself during the test.
  auth::LoginThrottle t({3, std::chrono::seconds(60), 64, 2, 1, std::chrono::hours(1)}, [&] { return now; });
  // One address for each number, so that no limit for a single peer mixes with those shared by
  // all.
  auto peer = [](int i) { return boost::asio::ip::make_address("203.0.113." + std::to_string(i)); };
  auto begun = [&](int i) {
    auto attempt = t.begin(peer(i));
    EXPECT_TRUE(attempt) << i;
    return std::make_shared<Attempt>(std::move(*attempt));
  };
  // These two take both slots, so the next check has to wait.
  std::vector<std::shared_ptr<Attempt>> running{begun(1), begun(2)};
  for (auto& a : running) ASSERT_EQ(rt.run(slot_refusal(*a)), std::nullopt);

  auto waiter = begun(3);
  // Started, not run to its end: the wait cannot finish until a slot is freed further down.
  auto turn = rt.start(slot_refusal(*waiter));
  // The coroutine runs elsewhere, so the test polls until it is in the queue. Going on sooner
  // could give the single waiting place to peer 4. The short wait serves as the pause between
  // polls.
  while (t.waiting() == 0)
    ASSERT_NE(turn.wait_for(std::chrono::milliseconds(1)), std::future_status::ready) << "answered, never queued";
  // The queue holds one: the next is refused for room, not for failures.
  auto crowded = begun(4);
  EXPECT_EQ(rt.run(slot_refusal(*crowded)), (auth::LoginThrottle::Refusal{Reason::busy, std::chrono::seconds(1)}));
  // Drops an attempt that was refused for room. Unlike other unsettled attempts it leaves no
  // failure, which the three guesses of peer 4 below confirm.
  crowded.reset();
  // The crowded check must not have pushed the first one out or let it through.
  EXPECT_EQ(turn.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Settling an attempt gives its slot back, and get() then blocks until the waiter has it.
  running[0]->failed();
  EXPECT_EQ(turn.get(), std::nullopt);
  EXPECT_EQ(t.waiting(), 0u);
  waiter->failed();
  // The refused peer still has all its guesses.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fail_once(t, peer(4))) << i;
  // Now the refusal is for failures and not for room; the reason keeps the two apart.
  auto locked = t.begin(peer(4));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().reason, Reason::failures);

  // A wait that passes its limit is refused the same way.
  auth::LoginThrottle quick({3, std::chrono::seconds(60), 64, 1, 4, std::chrono::milliseconds(0)}, [&] { return now; });
  // Stays alive and unsettled to the end, holding the one slot that quick has.
  auto holder = quick.begin(peer(1));
  ASSERT_TRUE(holder);
  ASSERT_EQ(rt.run(slot_refusal(*holder)), std::nullopt);
  // The queue has four places and is empty, so this check is refused because its time of zero runs
  // out, not for lack of room.
  auto late = quick.begin(peer(2));
  ASSERT_TRUE(late);
  auto timed_out = rt.run(slot_refusal(*late));
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->reason, Reason::busy);
  // A wait that timed out must give up its place, or the queue would fill with checks that nobody
  // awaits.
  EXPECT_EQ(quick.waiting(), 0u);
}

// A peer has but a few checks running or waiting; with every waiting place
// taken, a peer waiting with fewer takes the newest place of one waiting
// with the most, which is refused for room like any busy check, and the
// next free slot goes to the peer running fewest.
TEST(LoginThrottle, APeerWaitingWithFewerTakesTheNewestPlaceOfOneWaitingWithMost) {
  using Attempt = auth::LoginThrottle::Attempt;
  using Refusal = auth::LoginThrottle::Refusal;
  // The one answer for lack of room, used for a full queue, a peer over its own limit and a
  // displaced check.
  const Refusal busy{Refusal::Reason::busy, std::chrono::seconds(1)};
  router_test::Runtime rt;
  auth::LoginThrottle::Clock::time_point now{};
  // One slot, three waiting places, three checks a peer.
  auth::LoginThrottle t({10, std::chrono::seconds(60), 64, 1, 3, std::chrono::hours(1), 3}, [&] { return now; });
  auto peer = [](int i) { return boost::asio::ip::make_address("203.0.113." + std::to_string(i)); };
  auto begun = [&](int i) {
    auto attempt = t.begin(peer(i));
    EXPECT_TRUE(attempt) << i;
    return std::make_shared<Attempt>(std::move(*attempt));
  };
  // Peer 1 holds the only slot, and this check also counts toward its three.
  auto holder = begun(1);
  ASSERT_EQ(rt.run(slot_refusal(*holder)), std::nullopt);
  // Keeps the attempt together with its pending answer, because the running coroutine refers to
  // the attempt.
  struct Waiting {
    std::shared_ptr<Attempt> attempt;
    std::future<std::optional<Refusal>> turn;
  };
  // A check of peer i that waits, once `placed` holds.
  auto queue = [&](int i, const std::function<bool()>& placed) {
    auto attempt = begun(i);
    auto turn = rt.start(slot_refusal(*attempt));
    // Looks at the condition first, then gives the wait a millisecond. If the check is answered
    // before it was placed, it stops rather than loop on.
    while (!placed())
      if (turn.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
        // ADD_FAILURE with a break, since ASSERT macros need a function returning void and this
        // lambda returns a value.
        ADD_FAILURE() << "peer " << i << " answered, never queued";
        break;
      }
    return Waiting{attempt, std::move(turn)};
  };
  // The returned test outlives this call, so n is captured by value; t is captured by reference to
  // read the live count.
  auto waiting = [&](std::size_t n) { return [&t, n] { return t.waiting() == n; }; };
  // Declarators are initialized from left to right, so one_first is queued before one_second, and
  // one_second is peer 1's newest place.
  Waiting one_first = queue(1, waiting(1)), one_second = queue(1, waiting(2));
  // Peer 1's third check is its last: a fourth is refused at once.
  EXPECT_EQ(rt.run(slot_refusal(*begun(1))), busy);
  // Fills the third and last waiting place, so the next peer can get in only by displacing a
  // check.
  Waiting two = queue(2, waiting(3));
  ASSERT_EQ(t.waiting(), 3u);
  // Peer 3 waits with none; peer 1 with two gives its newest place.
  Waiting three = queue(3, [&] { return one_second.turn.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  EXPECT_EQ(one_second.turn.get(), busy);
  // One left and one came, so the count never tells that peer 3 was placed. That is why its
  // queue() call watches the answer of one_second instead.
  EXPECT_EQ(t.waiting(), 3u);
  // Peer 3 waiting with one takes nothing from peers waiting with one.
  EXPECT_EQ(rt.run(slot_refusal(*begun(3))), busy);
  // Peer 1 runs one: the free slot goes to peer 2, running none and first.
  holder->failed();
  // Peer 2 is served ahead of one_first, although that one has waited longer.
  EXPECT_EQ(two.turn.get(), std::nullopt);
  // There is one slot, so a check has to settle before the next get() can return; leaving out a
  // failed() would block the test. Peer 1's remaining check is served last.
  two.attempt->failed();
  EXPECT_EQ(three.turn.get(), std::nullopt);
  three.attempt->failed();
  EXPECT_EQ(one_first.turn.get(), std::nullopt);
  one_first.attempt->failed();
  // The refused and displaced checks were no failed guesses.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fail_once(t, peer(1))) << i;
  // Peer 1 has two real failures, holder and one_first. With the eight above that makes ten, the
  // limit. Had the displaced or the refused check counted, the loop itself would have been refused
  // early.
  EXPECT_FALSE(t.begin(peer(1)));
}

// A browser reacts to WWW-Authenticate with its own login dialog. The challenge is therefore sent
// to a request without an Origin and left out of the 401 for one that has it.
TEST_F(AccessTest, AuthRequiredCarriesWwwAuthenticateOnlyWithoutOrigin) {
  set_password("hunter2");
  build();
  auto plain = call(make_request("GET", "/echo", "203.0.113.7"));
  ASSERT_EQ(plain.status, 401u);
  // Asserted, because the next line dereferences the pointer.
  ASSERT_NE(plain.headers.get("www-authenticate"), nullptr);
  EXPECT_EQ(*plain.headers.get("www-authenticate"), "Basic realm=\"corvanta\", charset=\"UTF-8\"");
  EXPECT_NE(plain.headers.get("access-control-allow-origin"), nullptr);
  auto with_origin = call(make_request("GET", "/echo", "203.0.113.7", {{"origin", "http://x.lan"}}));
  EXPECT_EQ(with_origin.status, 401u);
  EXPECT_EQ(with_origin.headers.get("www-authenticate"), nullptr);
}

TEST_F(AccessTest, PreflightPathChecksAndRepeatedKeys) {
  set_password("hunter2");
  build();
  auto opt = call(make_request("OPTIONS", "/torrents", "203.0.113.7"));
  EXPECT_EQ(opt.status, 204u);
  EXPECT_NE(opt.headers.get("access-control-allow-origin"), nullptr);
  // The preflight of an owner route is answered as well, but without the allow-origin header, so a
  // browser will not let another site's page go on with the real request.
  auto opt_owner = call(make_request("OPTIONS", "/api/config", "203.0.113.7"));
  EXPECT_EQ(opt_owner.status, 204u);
  EXPECT_EQ(opt_owner.headers.get("access-control-allow-origin"), nullptr);

  // Loopback needs the password too once one is set, so the rows carry credentials in order to get
  // past the login to the checks they are about.
  auto auth = Headers{{"authorization", basic("admin", "hunter2")}};
  // "%2" is cut short, "%zz" is not hex and "%ff" decodes to a byte that UTF-8 does not use, so
  // the three give 400. "%41" decodes to "A", which is well formed and simply has no route. A
  // repeated "link" or "token" is refused and not settled by picking one of the two.
  run_cases(*this, router_, rt_, {
      {"bad escape", "GET", "/a%2", "127.0.0.1", auth, 400, "Malformed request path"},
      {"bad hex", "GET", "/a%zz", "127.0.0.1", auth, 400, "Malformed request path"},
      {"bad utf-8", "GET", "/a%ff", "127.0.0.1", auth, 400, "Malformed request path"},
      {"good escape", "GET", "/a%41", "127.0.0.1", auth, 404, ""},
      {"link twice", "GET", "/stream?link=a&link=b", "127.0.0.1", auth, 400,
       "Query parameter 'link' must appear at most once"},
      {"token twice", "GET", "/torrents?token=a&token=b", "127.0.0.1", auth, 400,
       "Query parameter 'token' must appear at most once"},
      {"echo post", "POST", "/echo", "127.0.0.1", auth, 405, ""},
      {"config get", "GET", "/api/config", "127.0.0.1", auth, 405, ""},
  });
}

TEST_F(AccessTest, EncodedSlashCountsAsTheOwnerSurface) {
  build();
  // Classified as "/api/status" (421 for an unknown Host), though no route has that raw path.
  auto r = call(make_request("GET", "/api%2Fstatus", "192.168.1.20", {{"host", "evil.example"}}));
  EXPECT_EQ(r.status, 421u);
  // With an accepted Host the same path gets past the access layer and then matches no route, so
  // 404 here and 421 above show that the two look at different forms of the path.
  auto ok = call(make_request("GET", "/api%2Fstatus", "192.168.1.20"));
  EXPECT_EQ(ok.status, 404u);
}

TEST_F(AccessTest, EnvironmentPasswordAndItsOverride) {
  ServerConfig config;
  // The blanks are there to be trimmed: the login below succeeds with "envpass".
  config.pass = " envpass ";
  build(config);
  // Once a password is configured, being local is no longer enough.
  EXPECT_EQ(call(make_request("GET", "/echo", "127.0.0.1")).status, 401u);
  EXPECT_EQ(call(make_request("GET", "/echo", "127.0.0.1", {{"authorization", basic("admin", "envpass")}}))
                .status,
            200u);
  // An override with a blank stored password means no password at all.
  nlohmann::json patch = {{"authPassword", ""}, {"authPasswordOverridden", true}};
  ASSERT_TRUE(save_settings(db_.db(), patch));
  // The router was not rebuilt, so the saved override takes effect at once. Public peers get the
  // 403 of the regime without a password, not a 401, and loopback passes again.
  EXPECT_EQ(call(make_request("GET", "/echo", "203.0.113.7")).status, 403u);
  EXPECT_EQ(call(make_request("GET", "/echo", "127.0.0.1")).status, 200u);
}

TEST(OwnerCredentials, ViewerTokenFollowsTheVerifierNotTheClearPassword) {
  router_test::Runtime rt;
  router_test::TempDb db(rt.executor());
  ServerConfig config;
  nlohmann::json patch = {{"authPassword", "pw1"}, {"authPasswordOverridden", true}};
  ASSERT_TRUE(save_settings(db.db(), patch));
  auto first = auth::effective_owner_password(config, *db.db().current_settings());
  // The password comes back as a verifier and not as clear text, so token_key() is drawn from the
  // verifier. The token made from "pw1" itself must therefore differ.
  ASSERT_EQ(first.source(), auth::OwnerPassword::Source::verifier);
  std::string t1 = auth::viewer_token(kSecret, first.token_key());
  EXPECT_NE(t1, auth::viewer_token(kSecret, "pw1"));
  // Other changes keep it; a new password changes it.
  ASSERT_TRUE(save_settings(db.db(), nlohmann::json{{"FriendlyName", "x"}}));
  // Saving an unrelated setting must leave the verifier alone. Making it anew each time would
  // cancel the viewer tokens already handed out.
  EXPECT_EQ(auth::viewer_token(
                kSecret, auth::effective_owner_password(config, *db.db().current_settings()).token_key()),
            t1);
  // Changes the password alone; the override flag saved earlier stays in force, since a save
  // merges into the stored settings.
  ASSERT_TRUE(save_settings(db.db(), nlohmann::json{{"authPassword", "pw2"}}));
  EXPECT_NE(auth::viewer_token(
                kSecret, auth::effective_owner_password(config, *db.db().current_settings()).token_key()),
            t1);
  // With either input empty there is no token at all, so a caller must not take the empty result
  // for one to compare against.
  EXPECT_EQ(auth::viewer_token("", first.token_key()), "");
  EXPECT_EQ(auth::viewer_token(kSecret, ""), "");
}

TEST(OwnerCredentials, CacheRemembersOnlyVerifiedPasswords) {
  router_test::Runtime rt;
  router_test::TempDb db(rt.executor());
  ASSERT_TRUE(save_settings(db.db(), nlohmann::json{{"authPassword", "right"}}));
  auto pw = auth::effective_owner_password(ServerConfig{}, *db.db().current_settings());
  auth::CredentialCache cache(4);
  // A failed check must leave no entry, as the next line confirms; otherwise the wrong password
  // would pass from the cache later.
  EXPECT_FALSE(rt.run(auth::check_owner_password(pw, "wrong", cache, rt.executor())));
  EXPECT_FALSE(cache.contains(pw.secret(), "wrong"));
  EXPECT_TRUE(rt.run(auth::check_owner_password(pw, "right", cache, rt.executor())));
  EXPECT_TRUE(cache.contains(pw.secret(), "right"));
  // No executor is given this time, and the check still succeeds, because the pair is in the cache
  // by now.
  EXPECT_TRUE(rt.run(auth::check_owner_password(pw, "right", cache, std::nullopt)));
  // A new password (a new verifier) is not served from the old entry.
  ASSERT_TRUE(save_settings(db.db(), nlohmann::json{{"authPassword", "other"}}));
  auto next = auth::effective_owner_password(ServerConfig{}, *db.db().current_settings());
  // Entries belong to the secret and the password together, so a new verifier leaves the former
  // password without a match, and the full check after it refuses it.
  EXPECT_FALSE(cache.contains(next.secret(), "right"));
  EXPECT_FALSE(rt.run(auth::check_owner_password(next, "right", cache, rt.executor())));
}

TEST(AccessHelpers, ForwardedIpBase64AndLogTargets) {
  // Blanks around the address are trimmed and a mapped address is turned into IPv4. The next line
  // shows that a zone such as "%eth0" is dropped.
  EXPECT_EQ(auth::parse_forwarded_ip(" ::ffff:10.0.0.2 ")->to_string(), "10.0.0.2");
  EXPECT_EQ(auth::parse_forwarded_ip("fe80::1%eth0")->to_string(), "fe80::1");
  EXPECT_FALSE(auth::parse_forwarded_ip("10.0.0"));
  EXPECT_EQ(base64_decode("YWRtaW46cHc="), "admin:pw");
  // The decoder is strict: absent padding, "=" in the middle and foreign characters are refused.
  // In "cH==" the H stands for 7, or 000111, whose low four bits belong to no byte and must be
  // zero, so that is refused too.
  for (const char* bad : {"YWRtaW46cHc", "YW=taW46", "YWRtaW46cH==", "!!!!"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
  // Keys are compared after decoding but written back as they came: "to%6Ben" is "token" spelled
  // with an escape, so its value is masked while the spelling stays. A plain text search for
  // "token=" would let it through to the log.
  EXPECT_EQ(auth::loggable_target("/stream?token=abc&link=x&to%6Ben=def"),
            "/stream?token=***&link=x&to%6Ben=***");
  // The signature is masked under both spellings, "si%67" being "sig", while expiry and device
  // stay readable in the log.
  EXPECT_EQ(auth::loggable_target("/api/v1/hls/h/1/seg-00001.m4s?index=1&exp=9&device=dev-a&sig=Ab%2D_9&si%67=x"),
            "/api/v1/hls/h/1/seg-00001.m4s?index=1&exp=9&device=dev-a&sig=***&si%67=***");
  EXPECT_TRUE(auth::secret_eq("a", "a"));
  EXPECT_FALSE(auth::secret_eq("a", "b"));
}

}  // namespace
}  // namespace corvanta::router

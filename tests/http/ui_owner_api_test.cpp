// The owner API: configuration validation order and messages, the update
// handler's refusals and saving, the status document and the health answer.
#include <gtest/gtest.h>

#include "auth/access_rules.hpp"
#include "db/owner_password.hpp"
#include "db/settings_store.hpp"
#include "http/router_test_support.hpp"
#include "router/route_table.hpp"
#include "ui/owner_api.hpp"
#include "ui/owner_config_patch.hpp"

namespace corvanta::ui {
namespace {

using router_test::body_of;
using router_test::make_request;
using nlohmann::json;

// An accepted patch gives an empty string. Every row of the table below expects a non-empty
// message, so a body that is wrongly accepted fails its row.
std::string patch_error(const std::string& body) {
  auto r = apply_owner_config_patch(json::parse(body));
  return r ? std::string() : r.error();
}

// The rows pair a body with the exact message, so wording counts as part of the API. Limits are
// probed just outside the range: 33554431 is one below the smallest CacheSize and ConnectionsLimit
// 0 is one below its minimum. A null is refused as a wrong type, not taken as a missing member.
TEST(OwnerConfigPatch, ValidationMessagesInOrder) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {"[]", "expected JSON object"},
      {R"({"jackettUrl": 5})", "jackettUrl must be a string"},
      {R"({"jackettUrl": "not a url"})", "invalid jackettUrl"},
      {R"({"prowlarrUrl": "ftp://x.lan"})", "prowlarrUrl must use http or https"},
      {R"({"jackettKey": null})", "jackettKey must be a string"},
      {R"({"authUsername": 1})", "authUsername must be a string"},
      {R"({"clearJackettKey": 1})", "clearJackettKey must be a boolean"},
      {R"({"clearProwlarrKey": "yes"})", "clearProwlarrKey must be a boolean"},
      {R"({"clearPassword": null})", "clearPassword must be a boolean"},
      {R"({"CacheSize": 33554431})", "CacheSize must be between 33554432 and 17179869184"},
      {R"({"CacheSize": "64"})", "CacheSize must be an integer"},
      {R"({"ReaderReadAhead": 5.5})", "ReaderReadAhead must be an integer"},
      {R"({"ConnectionsLimit": 0})", "ConnectionsLimit must be between 1 and 10000"},
      {R"({"UploadRateLimit": -1})", "UploadRateLimit must be between 0 and 10000000"},
      {R"({"networkMode": null})", "networkMode must be a string"},
      {R"({"networkMode": "Custom"})", "networkMode must be coordinator, custom, or ip"},
      {R"({"coordinatorUrl": "nope"})", "invalid coordinatorUrl"},
      {R"({"customUrl": "http://x.example"})", "customUrl must use https://"},
      {R"({"directDomain": "nodot"})", "invalid directDomain"},
      {R"({"directDomain": "a_b.example"})", "invalid directDomain"},
      {R"({"directDomain": ")" + std::string(250, 'a') + R"(.com"})", "invalid directDomain"},
      {R"({"httpsVia": "tls"})", "httpsVia must be proxy or certs"},
      {R"({"tlsCertFile": "a\u0007b"})", "invalid tlsCertFile"},
      {R"({"tlsKeyFile": "a\u0085b"})", "invalid tlsKeyFile"},
      {R"({"listenPort": 70000})", "listenPort must be between 0 and 65535"},
      {R"({"listenPort": "80"})", "listenPort must be between 0 and 65535"},
      // The first fault in member order wins, whatever the body's order.
      {R"({"listenPort": 70000, "CacheSize": 1, "jackettUrl": "x"})", "invalid jackettUrl"},
      {R"({"httpsVia": "x", "networkMode": "y"})", "networkMode must be coordinator, custom, or ip"},
  };
  // The body is printed with a mismatch, since the rows share this one line and could not be told
  // apart otherwise.
  for (const auto& c : cases) EXPECT_EQ(patch_error(c.body), c.error) << c.body;
}

// Covers what happens to accepted values: blanks, defaults, and a clear flag that meets a new
// value in the same body.
TEST(OwnerConfigPatch, NormalisesWhatItStores) {
  auto p = apply_owner_config_patch(json::parse(R"({
    "jackettUrl": "  ", "jackettKey": "", "prowlarrKey": " k ", "clearProwlarrKey": true,
    "authUsername": "  ", "authPassword": "  pw  ", "customUrl": "https://me.example.org//",
    "directDomain": " Node.Example.ORG. ", "networkMode": " ip ", "listenPort": 0,
    "CacheSize": 33554432, "unknown": 1})"));
  ASSERT_TRUE(p) << p.error();
  // A blank URL is accepted but stays unset, so it is also absent from the JSON below. An empty
  // key differs: it is kept as an empty string and written out.
  EXPECT_FALSE(p->jackettUrl);
  EXPECT_EQ(p->jackettKey, "");
  // The body also sends " k " for this key; the clear flag wins over it.
  EXPECT_EQ(p->prowlarrKey, "");
  // A blank user name falls back to the default instead of being stored empty.
  EXPECT_EQ(p->authUsername, "admin");
  // The password keeps its surrounding blanks at this stage, unlike the keys and the mode, which
  // are trimmed.
  EXPECT_EQ(p->authPassword, "  pw  ");
  EXPECT_EQ(p->authPasswordOverridden, true);
  // Both trailing slashes are dropped, not just one.
  EXPECT_EQ(p->customUrl, "https://me.example.org");
  // Blanks and the final dot go, and the name is lower-cased, so one domain has one stored
  // spelling.
  EXPECT_EQ(p->directDomain, "node.example.org");
  EXPECT_EQ(p->networkMode, "ip");
  EXPECT_EQ(p->listenPort, 0);
  // Comparing the text fixes the member order as well: CacheSize comes before networkMode here
  // although the body sent it after. The unknown member is dropped without an error.
  EXPECT_EQ(patch_to_json(*p).dump(),
            R"({"jackettKey":"","prowlarrKey":"","authUsername":"admin","authPassword":"  pw  ",)"
            R"("authPasswordOverridden":true,"CacheSize":33554432,"networkMode":"ip",)"
            R"("directDomain":"node.example.org","customUrl":"https://me.example.org","listenPort":0})");
  auto clear = apply_owner_config_patch(json::parse(R"({"authPassword": "x", "clearPassword": true})"));
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->authPassword, "");
}

// Calls the owner handlers directly on a context with a temporary database and no engine. rt_ is
// declared before db_ because the database is built on its executor.
class OwnerApiTest : public ::testing::Test {
 protected:
  OwnerApiTest() {
    // The callbacks capture this and read the members when they are called, so a test may change
    // urls_ after construction and the next request sees it.
    ctx_ = std::make_shared<OwnerApiContext>(OwnerApiContext{
        ServerConfig{}, db_.db(), nullptr, "secret", nullptr, 8090, [this] { return urls_; },
        [this] { ++flavour_clears_; }, nullptr});
  }
  mux::Response post_config(std::string body, bool verified = true,
                            std::string content_type = "application/json") {
    auto req = make_request("POST", "/api/config", "127.0.0.1", {{"content-type", content_type}});
    req.body = body_of(std::move(body));
    // The handler learns the outcome of the owner check from this request extension, so a test can
    // choose the outcome without going through the check itself.
    req.ext.insert(auth::OwnerSurfaceVerified{verified});
    return rt_.call(owner_config_handler(ctx_), std::move(req));
  }
  static std::string error_of(const mux::Response& r) {
    return json::parse(r.body.bytes, nullptr, false).value("error", "");
  }

  router_test::Runtime rt_;
  router_test::TempDb db_{rt_.executor()};
  std::vector<std::string> urls_;
  int flavour_clears_ = 0;
  std::shared_ptr<OwnerApiContext> ctx_;
};

// Pins the order of refusals: content type, then JSON syntax, then owner check, then field values.
// Swapping two steps changes the status a caller sees for a request with two faults.
TEST_F(OwnerApiTest, ConfigRefusalsComeInOrderAndStoreNothing) {
  // This is a copy of the settings, not the shared pointer, so the comparison at the end is with
  // the values from before the posts.
  auto before = *db_.db().current_settings();
  EXPECT_EQ(post_config("{}", true, "text/plain").status, 415u);
  EXPECT_EQ(error_of(post_config("{}", true, "text/plain")),
            "Expected request with `Content-Type: application/json`");
  // Not JSON: refused before the owner check.
  auto bad = post_config("{nope", false);
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_of(bad).rfind("Failed to parse the request body as JSON", 0), 0u) << bad.body.bytes;
  // Both fields are also invalid here, yet the answer is 403: an unverified caller learns nothing
  // about field validation.
  auto unverified = post_config(R"({"FriendlyName": 1, "CacheSize": 1})", false);
  EXPECT_EQ(unverified.status, 403u);
  EXPECT_EQ(error_of(unverified), "Owner verification required");
  // jackettKey is valid and precedes the bad port. The unchanged settings below show that a patch
  // is stored whole or not at all.
  auto invalid = post_config(R"({"jackettKey": "k", "listenPort": 70000})");
  EXPECT_EQ(invalid.status, 400u);
  EXPECT_EQ(error_of(invalid), "listenPort must be between 0 and 65535");
  EXPECT_EQ(*db_.db().current_settings(), before);
  EXPECT_EQ(flavour_clears_, 0);
}

TEST_F(OwnerApiTest, ConfigSavesAndAnswersFromTheNewSettings) {
  auto resp = post_config(R"({"jackettKey": " key ", "authPassword": " pw ", "listenPort": 8443,
                              "ConnectionsLimit": 50})");
  ASSERT_EQ(resp.status, 200u) << resp.body.bytes;
  auto body = json::parse(resp.body.bytes);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts; check members and values rather than order here.
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["hasPassword"], true);
  EXPECT_EQ(body["hasJackettKey"], true);
  EXPECT_EQ(body["hasProwlarrKey"], false);
  EXPECT_EQ(body["restartRequired"], true);
  // The token exists because this same request set a password; the last part of the test shows it
  // gone once the password is cleared.
  EXPECT_EQ(body["viewerToken"].get<std::string>().size(), 64u);
  // The answer reports secrets through the has... flags and leaves the values out of settings.
  EXPECT_FALSE(body["settings"].contains("authPassword"));
  EXPECT_FALSE(body["settings"].contains("jackettKey"));
  // Position 1 is right after the opening brace. The search runs on the raw text because the
  // parsed document has lost the order.
  EXPECT_EQ(resp.body.bytes.find("\"ok\":true,\"hasPassword\":true,\"viewerToken\""), 1u);
  auto stored = db_.db().current_settings();
  EXPECT_EQ(stored->jackettKey, "key");
  EXPECT_EQ(stored->ConnectionsLimit, 50);
  EXPECT_TRUE(stored->authPasswordOverridden);
  // The patch step keeps blanks around a password, but the stored one verifies against "pw"
  // without them, so the trim comes later, on the way to the store. The stored value is checked
  // with verify_password, not compared as text.
  EXPECT_TRUE(verify_password(stored->authPassword, "pw"));
  // The four refusals in the test above left this at zero; one successful save calls the callback
  // once.
  EXPECT_EQ(flavour_clears_, 1);
  // Clearing the password leaves no viewer token.
  auto cleared = json::parse(post_config(R"({"clearPassword": true})").body.bytes);
  EXPECT_EQ(cleared["hasPassword"], false);
  EXPECT_FALSE(cleared.contains("viewerToken"));
}

TEST_F(OwnerApiTest, StatusDocumentAndHealth) {
  // Writes straight to the store, past the handler's validation. That is how a blank jackettKey
  // gets in, which must still count as no key below.
  ASSERT_TRUE(save_settings(db_.db(), json{{"networkMode", "custom"},
                                           {"customUrl", "https://me.example.org"},
                                           {"jackettKey", " "}}));
  urls_ = {"http://192.168.1.5:8090"};
  auto resp = rt_.call(owner_status_handler(ctx_), make_request("GET", "/api/status"));
  ASSERT_EQ(resp.status, 200u);
  EXPECT_EQ(*resp.headers.get("content-type"), "application/json");
  // ordered_json keeps the members as sent, where plain json would sort them and hide a changed
  // order.
  auto order = nlohmann::ordered_json::parse(resp.body.bytes);
  std::vector<std::string> keys;
  for (auto it = order.begin(); it != order.end(); ++it) keys.push_back(it.key());
  // The list is complete, so adding, removing or moving a member of the status document needs a
  // change here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "port", "tls", "urls", "mem_total_mb",
                                            "torrents", "kept", "readers", "live_torrents",
                                            "kept_torrents", "hasPassword", "hasJackettKey",
                                            "hasProwlarrKey", "hasEnvIndexer", "network",
                                            "settings"}));
  // The custom URL comes first, ahead of the addresses from the callback.
  EXPECT_EQ(order["urls"], json::parse(R"(["https://me.example.org","http://192.168.1.5:8090"])"));
  EXPECT_EQ(order["hasJackettKey"], false);
  EXPECT_EQ(order["network"]["mode"], "custom");

  // In another mode the custom URL is not listed.
  ASSERT_TRUE(save_settings(db_.db(), json{{"networkMode", "ip"}}));
  auto ip = json::parse(rt_.call(owner_status_handler(ctx_), make_request("GET", "/api/status")).body.bytes);
  EXPECT_EQ(ip["urls"], json::parse(R"(["http://192.168.1.5:8090"])"));

  // Without an engine the health is 503 with ok false.
  auto health = rt_.call(health_handler(ctx_), make_request("GET", "/health"));
  EXPECT_EQ(health.status, 503u);
  // Compared as raw text, so the version is pinned here and in the echo answer below; both change
  // with a new version.
  EXPECT_EQ(health.body.bytes,
            R"({"ok":false,"readers":0,"tls":false,"torrents":0,"version":"corvanta 0.1.8"})");
  auto echo = rt_.call(echo_handler(), make_request("GET", "/echo"));
  EXPECT_EQ(echo.body.bytes, "corvanta 0.1.8");
  EXPECT_EQ(*echo.headers.get("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace corvanta::ui

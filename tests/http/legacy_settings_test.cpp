// POST "/settings": the redacted view, the owner-only changes, refused
// patches and their messages, and what follows a save (the flavour hook,
// the trackers file and the limits sent to the engine).
#include "http/legacy_api_fixture.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "db/settings_store.hpp"
#include "data_files/trackers_file.hpp"

namespace corvanta::legacy_test {
namespace {

// Clears ENGINE_TRACKERS_FILE while a test runs, so the service writes its own file.
class NoEngineTrackersFile {
 public:
  NoEngineTrackersFile() {
    if (const char* v = std::getenv("ENGINE_TRACKERS_FILE")) saved_ = v;
    ::unsetenv("ENGINE_TRACKERS_FILE");
  }
  ~NoEngineTrackersFile() {
    if (saved_) ::setenv("ENGINE_TRACKERS_FILE", saved_->c_str(), 1);
  }

 private:
  std::optional<std::string> saved_;
};

class SettingsRoute : public LegacyApiTest {
 protected:
  mux::Response settings(const json& body, std::optional<bool> owner = true) {
    return post("/settings", body.dump(), owner);
  }
  json last_limits() {
    auto sent = fe::counters().update_configs;
    return sent.empty() ? json() : json::parse(sent.back());
  }
  std::string trackers_text() {
    std::ifstream in(dir() / "trackers.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(SettingsRoute, GetAndUnknownActionsAnswerTheRedactedView) {
  ASSERT_TRUE(save_settings(db(), json{{"jackettKey", "jackett-key-secret"}, {"prowlarrKey", "prowlarr-key-secret"},
                                       {"customSources", json::array({{{"id", "s1"}, {"name", "S"},
                                                                       {"kind", "torznab"},
                                                                       {"url", "http://idx.lan/api"},
                                                                       {"apiKey", "source-key-secret"},
                                                                       {"enabled", true},
                                                                       {"origin", "custom"}}})}}));
  for (const json& body : {json::object(), json{{"action", "get"}}, json{{"action", "nope"}},
                           json{{"action", 3}}}) {
    for (std::optional<bool> owner : {std::optional<bool>(true), std::optional<bool>(false),
                                      std::optional<bool>()}) {
      auto r = settings(body, owner);
      ASSERT_EQ(r.status, 200u) << body.dump();
      EXPECT_EQ(content_type(r), "application/json");
      auto view = body_json(r);
      EXPECT_EQ(view.size(), 30u);
      EXPECT_EQ(view["CacheSize"], 536870912);
      for (const char* hidden : {"authPassword", "authPasswordOverridden", "jackettKey", "prowlarrKey"})
        EXPECT_FALSE(view.contains(hidden)) << hidden;
      ASSERT_EQ(view["customSources"].size(), 1u);
      EXPECT_FALSE(view["customSources"][0].contains("apiKey"));
      for (const char* secret : {"jackett-key-secret", "prowlarr-key-secret", "source-key-secret"})
        EXPECT_EQ(r.body.bytes.find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_TRUE(fe::counters().update_configs.empty());
}

TEST_F(SettingsRoute, RefusalsChangeNothing) {
  const CorvantaSettings before = *db().current_settings();
  struct Case {
    std::string body;
    std::optional<bool> owner;
    unsigned status;
    std::string error;
  } cases[] = {
      {"", true, 400, "Invalid JSON body"},
      {"abc", true, 400, "Invalid JSON body"},
      {"[1]", true, 400, "Expected JSON object"},
      {R"({"action":"set","sets":{"CacheSize":1}})", false, 403, "Owner verification required"},
      {R"({"action":"def"})", std::nullopt, 403, "Owner verification required"},
      {R"({"action":"set","sets":{"CacheSize":1.5}})", true, 400,
       "Invalid settings patch: invalid type: floating point `1.5`, expected i64 for `CacheSize`"},
      {R"({"action":"set","sets":{"CacheSize":"64"}})", true, 400,
       "Invalid settings patch: invalid type: string \"64\", expected i64 for `CacheSize`"},
      {R"({"action":"set","sets":{"EnableRutorSearch":1}})", true, 400,
       "Invalid settings patch: invalid type: integer `1`, expected a boolean for `EnableRutorSearch`"},
      {R"({"action":"set","sets":null})", true, 400,
       "Invalid settings patch: invalid type: null, expected struct MarrowgateSettingsPatch"},
      {R"({"action":"set","ConnectionsLimit":"50"})", true, 400,
       "Invalid settings patch: invalid type: string \"50\", expected i64 for `ConnectionsLimit`"},
      // A key given twice is refused, in "sets" and at the top level alike.
      {R"({"action":"set","sets":{"CacheSize":1,"CacheSize":2}})", true, 400,
       "Invalid settings patch: duplicate field `CacheSize`"},
      {R"({"action":"set","ConnectionsLimit":50,"ConnectionsLimit":60})", true, 400,
       "Invalid settings patch: duplicate field `ConnectionsLimit`"},
  };
  for (const auto& c : cases) {
    auto r = post("/settings", c.body, c.owner);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
    EXPECT_EQ(content_type(r), "application/json; charset=utf-8") << c.body;
  }
  EXPECT_EQ(*db().current_settings(), before);
  EXPECT_EQ(*load_settings(db()), before);
  EXPECT_TRUE(fe::counters().update_configs.empty());
  EXPECT_EQ(flavour_clears_, 0);
}

TEST_F(SettingsRoute, SetChangesOnlyTheGivenKeysAndSendsTheLimits) {
  auto r = settings({{"action", "set"}, {"sets", {{"CacheSize", 268435456}, {"UseDisk", true}}}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  auto view = body_json(r);
  EXPECT_EQ(view["CacheSize"], 268435456);
  json expected = http_torrents::to_json(http_torrents::settings_view(settings_defaults()));
  expected["CacheSize"] = 268435456;
  EXPECT_EQ(view, json::parse(expected.dump()));  // UseDisk is no legacy key
  EXPECT_EQ(db().current_settings()->CacheSize, 268435456);
  EXPECT_EQ(load_settings(db())->CacheSize, 268435456);

  ASSERT_EQ(fe::counters().update_configs.size(), 1u);
  const json limits = last_limits();
  EXPECT_EQ(limits["mem_per_torrent_mb"], 256);
  EXPECT_FALSE(limits.contains("mem_total_mb"));
  EXPECT_EQ(limits["conns_per_torrent"], 100);
  EXPECT_EQ(flavour_clears_, 0);  // only def refreshes derived values
}

TEST_F(SettingsRoute, SetWithoutSetsReadsTheWholeBody) {
  auto r = settings({{"action", "set"}, {"ConnectionsLimit", 50}, {"UploadRateLimit", 0}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  EXPECT_EQ(body_json(r)["ConnectionsLimit"], 50);
  EXPECT_EQ(db().current_settings()->ConnectionsLimit, 50);
  const json limits = last_limits();
  EXPECT_EQ(limits["conns_per_torrent"], 50);
  EXPECT_EQ(limits["connections"], 200);
  EXPECT_EQ(limits["upload_kbit"], 2000);

  // Rates saturate instead of wrapping around.
  ASSERT_EQ(settings({{"action", "set"}, {"DownloadRateLimit", 20000000},
                      {"UploadRateLimit", std::numeric_limits<std::int64_t>::max()}})
                .status,
            200u);
  EXPECT_EQ(last_limits()["download_kbit"], 100000000);
  EXPECT_EQ(last_limits()["upload_kbit"], 100000000);
}

TEST_F(SettingsRoute, TrackersFileFollowsRetrackersMode) {
  NoEngineTrackersFile env;
  ASSERT_EQ(settings({{"action", "set"}, {"sets", {{"RetrackersMode", 0}}}}).status, 200u);
  EXPECT_EQ(trackers_text(), disabled_trackers_text());
  // A change that leaves RetrackersMode out leaves the file alone.
  std::filesystem::remove(dir() / "trackers.txt");
  ASSERT_EQ(settings({{"action", "set"}, {"sets", {{"FriendlyName", "den"}}}}).status, 200u);
  EXPECT_FALSE(std::filesystem::exists(dir() / "trackers.txt"));
}

TEST_F(SettingsRoute, DefRestoresTheNineKeysAndKeepsTheRest) {
  NoEngineTrackersFile env;
  ASSERT_TRUE(save_settings(db(), json{{"CacheSize", 1 << 25}, {"FriendlyName", "den"},
                                       {"ConnectionsLimit", 7}, {"RetrackersMode", 0},
                                       {"TorrentDisconnectTimeout", 3600}, {"networkMode", "ip"},
                                       {"jackettUrl", "http://idx.lan"}, {"PreloadCache", 9}}));
  auto r = settings({{"action", "def"}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  const auto now = *db().current_settings();
  EXPECT_EQ(now.CacheSize, 536870912);
  EXPECT_EQ(now.FriendlyName, "corvanta");
  EXPECT_EQ(now.ConnectionsLimit, 100);
  EXPECT_EQ(now.RetrackersMode, 1);
  EXPECT_EQ(now.TorrentDisconnectTimeout, 30);
  EXPECT_FALSE(now.EnableRutorSearch);
  EXPECT_EQ(now.networkMode, "ip");
  EXPECT_EQ(now.jackettUrl, "http://idx.lan");
  EXPECT_EQ(now.PreloadCache, 9);
  EXPECT_EQ(body_json(r)["EnableRutorSearch"], false);
  EXPECT_EQ(flavour_clears_, 1);
  EXPECT_EQ(trackers_text(), default_trackers_text());
  EXPECT_EQ(last_limits()["mem_per_torrent_mb"], 512);
  EXPECT_EQ(last_limits()["idle_min"], 5);
}

TEST_F(SettingsRoute, AFailedSaveDoesNothingElse) {
  NoEngineTrackersFile env;
  {
    auto lock = db().db_lock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->conn().exec_batch(
        "INSERT INTO settings (key, value_json) VALUES ('main', '{\"CacheSize\":\"x\"}') "
        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json"));
  }
  auto r = settings({{"action", "def"}});
  EXPECT_EQ(r.status, 500u);
  EXPECT_TRUE(error_of(r).starts_with("corrupt settings JSON: ")) << error_of(r);
  EXPECT_EQ(flavour_clears_, 0);
  EXPECT_FALSE(std::filesystem::exists(dir() / "trackers.txt"));
  EXPECT_TRUE(fe::counters().update_configs.empty());
}

TEST_F(SettingsRoute, AFailingEngineUpdateKeepsTheSavedSettings) {
  fe::set_reply("update", {1, "invalid connections", {}});
  auto r = settings({{"action", "set"}, {"sets", {{"ConnectionsLimit", 5000}}}});
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  EXPECT_EQ(db().current_settings()->ConnectionsLimit, 5000);
  EXPECT_EQ(last_limits()["conns_per_torrent"], 1000);
  EXPECT_EQ(last_limits()["connections"], 4000);
}

}  // namespace
}  // namespace corvanta::legacy_test

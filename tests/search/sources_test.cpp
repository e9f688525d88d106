/*
 * Tests the search sources at three levels: the merge of server configuration with stored
 * settings, the settings text read and written back, and the /api/sources routes. The route tests
 * change state with post or save, then check it in the reply, in settings() and, where exact bytes
 * matter, in the raw row of the settings table. Stored elements that cannot be read are carried
 * beside the usable ones with their position, so the tests follow them through saves, edits and
 * restarts. A row written directly goes around the app, so the test restarts it before asking the
 * routes about it.
 */
#include <future>
#include <thread>

#include "search/sources.hpp"
#include "search/sources_patch.hpp"
#include "search_world.hpp"

namespace corvanta::search_test {
namespace {

using search::list_search_sources;

// Builds one element of customSources in its stored form. The name is derived from the id ("c1"
// gives "N c1") and the key is null, so a test that needs a key has to write its own JSON.
json custom(std::string id, std::string url, bool enabled = true, std::string kind = "torznab") {
  return {{"id", id}, {"name", "N " + id}, {"kind", kind}, {"url", url}, {"apiKey", nullptr},
          {"enabled", enabled}, {"origin", "owner"}};
}

// Fixes the order of the merged list: env first, then the built-in from the settings, then custom
// sources as stored. Jackett has a blank URL and c2 has one too, so both drop out, and env,
// prowlarr, c1 and c3 make the four entries.
TEST(SearchSources, ListFollowsConfigAndSettings) {
  ServerConfig config;
  CorvantaSettings s;
  EXPECT_TRUE(list_search_sources(config, s).empty());
  // Built-in URLs and keys are trimmed, and a key of blanks only counts as no key at all, which is
  // why list[0].apiKey is empty below.
  config.indexer_url = "  http://env:9117  ";
  config.indexer_key = "  ";
  s.jackettUrl = "   ";
  s.prowlarrUrl = " http://p:9696 ";
  s.prowlarrKey = " pk ";
  // c1 has a blank kind, which must come out as "auto", and a blank key, which must vanish. c2 is
  // dropped for its blank URL, while c3 is merely disabled and so stays listed.
  s.customSources = {{"c1", "One", "  ", " http://c/1 ", std::string(" "), true, "owner"},
                     {"c2", "Two", "torznab", "  ", std::nullopt, true, "owner"},
                     {"c3", "Three", "torznab", "http://c/3", std::nullopt, false, "owner"}};
  // A source can be off in two ways: its id stands in this list, as here for env, or its own flag
  // is false, as for c3.
  s.disabledSourceIds = {"env"};
  auto list = list_search_sources(config, s);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "env");
  EXPECT_EQ(list[0].url, "http://env:9117");
  EXPECT_FALSE(list[0].apiKey);
  EXPECT_FALSE(list[0].enabled);
  EXPECT_EQ(list[1].id, "prowlarr");
  EXPECT_EQ(list[1].url, "http://p:9696");
  EXPECT_EQ(list[1].apiKey, "pk");
  EXPECT_EQ(list[2].kind, "auto");
  // A custom URL is listed exactly as stored, blanks included, unlike the trimmed built-in ones.
  // The trusted hosts below still get host c from it.
  EXPECT_EQ(list[2].url, " http://c/1 ");
  EXPECT_FALSE(list[2].apiKey);
  EXPECT_FALSE(list[3].enabled);
  // Disabled sources (env by the list, c3 by its own flag) grant no trust.
  auto trusted = search::trusted_source_hosts(list);
  EXPECT_EQ(trusted, (std::vector<net_guard::UrlOrigin>{{"http", "p", 9696}, {"http", "c", 80}}));
  // The list is edited in place to show that trust follows each entry's enabled flag: env joins at
  // the front once it is on, while c3 stays out even with a new URL, because it is still disabled.
  list[0].enabled = true;
  list[3].url = "http://c3:81/api";
  EXPECT_EQ(search::trusted_source_hosts(list),
            (std::vector<net_guard::UrlOrigin>{{"http", "env", 9117}, {"http", "p", 9696}, {"http", "c", 80}}));
}

// One bad element must not fail the whole settings text. Of three stored elements, the first lacks
// an id, the second has a string where a boolean belongs, and only the third becomes a usable
// source.
TEST(SearchSources, UnusableStoredSourcesAreKeptAsStoredInTheirPlaces) {
  const std::string no_id = R"({"name":"no id","kind":"k","url":"u"})";
  const std::string bad_flag = R"({"id":"a","name":"n","kind":"k","url":"http://a","enabled":"yes"})";
  auto s = settings_from_text(R"({"customSources":[)" + no_id + "," + bad_flag +
                              R"(,{"id":"b","name":"n","kind":"k","url":"http://b"}]})");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_EQ(s->customSources.size(), 1u);
  EXPECT_EQ(s->customSources[0].id, "b");
  // The stored element has neither enabled nor origin, so true and "owner" are the defaults for
  // members left out.
  EXPECT_TRUE(s->customSources[0].enabled);
  EXPECT_EQ(s->customSources[0].origin, "owner");
  ASSERT_EQ(s->unreadableSources.size(), 2u);
  // An unreadable element keeps its zero-based place in the array, its exact text and the reason
  // it was refused.
  EXPECT_EQ(s->unreadableSources[0],
            (UnreadableSearchSource{0, no_id, "missing field `id` in struct CustomSearchSource"}));
  EXPECT_EQ(s->unreadableSources[1], (UnreadableSearchSource{1, bad_flag, "a member has the wrong type"}));
  // Without a readable id the element is named by its place counted from one, so index 0 gives
  // "unreadable-1". The second element's id can be read although its flag cannot, so it keeps "a".
  EXPECT_EQ(search::unreadable_source_id(s->unreadableSources[0]), "unreadable-1");
  EXPECT_EQ(search::unreadable_source_id(s->unreadableSources[1]), "a");
  // Writing puts the unreadable texts back at their old places, 0 and 1, ahead of b. The search
  // string joins them with the original commas, so a changed order or a reformatted element would
  // not match.
  EXPECT_NE(settings_to_text(*s).find(R"("customSources":[)" + no_id + "," + bad_flag + R"(,{"id":"b",)"),
            std::string::npos)
      << settings_to_text(*s);
}

// Adds raw access to the settings row and a restart to the shared fixture, for checks that the
// parsed settings cannot give, such as whether stored bytes survived.
class SourceRoutes : public SearchWorld {
 protected:
  // Writes the row without going through the settings code, which is how text that the server
  // would not produce itself gets into the database. The upsert works whether or not the row
  // exists. A failed ASSERT leaves only this helper, not the calling test.
  void store_row(const std::string& text) {
    auto lock = db_->db_lock();
    ASSERT_TRUE(lock);
    auto stmt = lock->conn().prepare(
        "INSERT INTO settings (key, value_json) VALUES ('main', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value_json = excluded.value_json");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, text));
    ASSERT_TRUE(stmt->run());
  }
  // Returns a string, so the ASSERT macros, which need a void function, cannot be used. Each
  // failure comes back as a bracketed marker instead, which then shows up in the message of the
  // failing check.
  std::string row() {
    auto lock = db_->db_lock();
    if (!lock) return "<no lock>";
    auto stmt = lock->conn().prepare("SELECT value_json FROM settings WHERE key = 'main'");
    if (!stmt) return "<no statement>";
    auto stepped = stmt->step();
    // Two different outcomes are folded together here: the step itself failed, or it succeeded and
    // found no row.
    if (!stepped || !*stepped) return "<no row>";
    auto text = stmt->text(0);
    return text ? *text : "<no text>";
  }
  // The server stopped and started again on the same database.
  void restart() {
    // Torn down in the order routes, app, database, so the database handle goes last and the file
    // is then opened afresh rather than reused through an old handle.
    routes_.reset();
    app_.reset();
    db_.reset();
    auto db = open_db(dir_ / "corvanta.db", blocking_.get_executor());
    ASSERT_TRUE(db) << db.error();
    db_.emplace(*db);
    start({});
  }
};

// Secrets can sit in three places: the userinfo, the query string and the separate key. None may
// reach the reply, but hasKey still tells the owner that a key is stored.
TEST_F(SourceRoutes, ListingHidesKeysAndUserinfo) {
  save({{"jackettUrl", "http://user:pass@j:9117/?apikey=SECRET&x=1"}, {"jackettKey", "K"},
        {"customSources", json::array({custom("c1", "http://c/api?passkey=P")})}, {"disabledSourceIds", {"c1"}}});
  auto r = get("/api/sources");
  ASSERT_EQ(r.status, 200u);
  // The raw bytes are searched rather than single members, so a secret would be found wherever in
  // the reply it turned up.
  EXPECT_EQ(r.body.bytes.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.body.bytes.find("pass@"), std::string::npos);
  EXPECT_EQ(r.body.bytes.find("=P"), std::string::npos);
  auto j = body_json(r);
  EXPECT_FALSE(j.contains("ok"));
  ASSERT_EQ(j["sources"].size(), 2u);
  // The ordered parser keeps the members as they were sent, where the plain one would sort them,
  // so this pins their order too. User name, parameter names and x=1 stay; only the password and
  // the apikey value are emptied.
  EXPECT_EQ(nlohmann::ordered_json::parse(r.body.bytes)["sources"][0].dump(),
            R"({"id":"jackett","name":"Jackett","kind":"jackett","url":"http://user:@j:9117/?apikey=&x=1",)"
            R"("enabled":true,"origin":"owner","hasKey":true})");
  // c1 is stored with enabled true, but its id is in disabledSourceIds, and the list wins.
  EXPECT_FALSE(j["sources"][1]["enabled"].get<bool>());
  EXPECT_EQ(j["disabledSourceIds"], json({"c1"}));
}

TEST_F(SourceRoutes, BadInputIsRefusedAndChangesNothing) {
  save({{"jackettUrl", "http://j:9117"}, {"customSources", json::array({custom("c1", "http://c/1")})}});
  // A copy, so that it keeps the old state whatever the requests below do.
  const auto before = *settings();
  // owner is the verification result attached to the request; nullopt is refused just like false.
  // An empty error means that only the status and content type are checked.
  struct Case {
    std::string body;
    std::optional<bool> owner;
    std::string content_type;
    unsigned status;
    std::string error;
  };
  const std::string ct = "application/json";
  const Case cases[] = {
      {"{", true, ct, 400, ""},
      {"{}", true, "text/plain", 415, ""},
      {"[]", false, ct, 403, "Owner verification required"},
      {"{}", std::nullopt, ct, 403, "Owner verification required"},
      {"[]", true, ct, 400, "expected JSON object"},
      {R"({"addSource": 1})", true, ct, 400, "addSource must be an object"},
      {R"({"updateSource": []})", true, ct, 400, "updateSource must be an object"},
      {R"({"addSource": {}})", true, ct, 400, "invalid source URL"},
      {R"({"addSource": {"url": "http://bad host"}})", true, ct, 400, "invalid source URL"},
      {R"({"addSource": {"url": "http://n", "clearApiKey": null}})", true, ct, 400, "clearApiKey must be a boolean"},
      {R"({"addSource": {"url": "HTTP://J:9117/"}})", true, ct, 400, "source with this URL already exists"},
      {R"({"addSource": {"url": "http://c:80/1"}})", true, ct, 400, "source with this URL already exists"},
      {R"({"addSource": {"url": "http://J:9117/#frag"}})", true, ct, 400, "source with this URL already exists"},
      {R"({"addSource": {"url": "c/1/"}})", true, ct, 400, "source with this URL already exists"},
      {R"({"addSource": {"url": "http://n", "id": "prowlarr"}})", true, ct, 400, "reserved source id"},
      {R"({"updateSource": {"url": "http://n"}})", true, ct, 400, "source id is required"},
      {R"({"updateSource": {"url": "http://n", "id": "env"}})", true, ct, 400,
       "environment search source cannot be edited"},
      {R"({"updateSource": {"url": "http://n", "id": "prowlarr"}})", true, ct, 404, "source not found"},
      {R"({"updateSource": {"url": "http://n", "id": "nope"}})", true, ct, 404, "source not found"},
      {R"({"removeSourceId": " env "})", true, ct, 400, "environment search source cannot be removed"},
      {R"({"disabledSourceIds": ["x"], "addSource": {"url": "http://n", "id": "env"}})", true, ct, 400,
       "reserved source id"},
  };
  for (const Case& c : cases) {
    auto r = post(c.body, c.owner, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body.bytes;
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r), c.error) << c.body;
    }
    EXPECT_EQ(content_type(r), "application/json; charset=utf-8") << c.body;
    EXPECT_EQ(settings()->customSources, before.customSources) << c.body;
  }
}

// Walks one app through a chain of edits. Later steps rely on the ids and sources left by earlier
// ones, so the order of the requests matters.
TEST_F(SourceRoutes, AddEditRemoveAndDisable) {
  auto r = post(R"({"addSource": {"url": "192.168.1.20:9696/1/api", "kind": "torznab", "apiKey": " k "}})");
  ASSERT_EQ(r.status, 200u) << r.body.bytes;
  auto j = body_json(r);
  EXPECT_TRUE(j["ok"].get<bool>());
  // With no id or name in the request, the id is generated and the name is taken from the host.
  // The URL is accepted without a scheme and kept as typed, while the key is trimmed to "k".
  EXPECT_EQ(j["sources"][0]["id"], "custom-1");
  EXPECT_EQ(j["sources"][0]["name"], "192.168.1.20");
  EXPECT_EQ(j["sources"][0]["url"], "192.168.1.20:9696/1/api");
  EXPECT_TRUE(j["sources"][0]["hasKey"].get<bool>());
  EXPECT_EQ(settings()->customSources[0].apiKey, "k");

  ASSERT_EQ(post(R"({"addSource": {"url": "http://three", "id": "custom-3"}})").status, 200u);
  // A different query string is another URL.
  ASSERT_EQ(post(R"({"addSource": {"url": "192.168.1.20:9696/1/api?x=1", "id": "q"}})").status, 200u);
  ASSERT_EQ(post(R"({"removeSourceId": "q"})").status, 200u);
  ASSERT_EQ(post(R"({"addSource": {"url": "http://two"}})").status, 200u);
  // Generated ids fill the first free number: custom-1 and custom-3 are taken, so the new source
  // gets custom-2, although it is appended last.
  EXPECT_EQ(settings()->customSources[2].id, "custom-2");
  // An id of an existing source edits it in place; clearing the key wins.
  ASSERT_EQ(post(R"({"addSource": {"url": "http://three", "id": "custom-3", "name": "T"}})").status, 200u);
  // The edit sends the source's own URL again, so the duplicate check must not count the source
  // against itself.
  EXPECT_EQ(settings()->customSources.size(), 3u);
  EXPECT_EQ(settings()->customSources[1].name, "T");
  ASSERT_EQ(post(R"({"updateSource": {"url": "192.168.1.20:9696/1/api", "id": "custom-1", "apiKey": "n",
                    "clearApiKey": true}})").status, 200u);
  EXPECT_EQ(settings()->customSources[0].apiKey, std::nullopt);

  // A built-in edited under another name becomes a custom source.
  save({{"jackettUrl", "http://j:9117"}, {"jackettKey", "jk"}, {"disabledSourceIds", {"jackett", "x"}}});
  ASSERT_EQ(post(R"({"updateSource": {"url": "http://j:9117", "id": "jackett", "name": "Jackett",
                    "kind": "jackett", "apiKey": "jk2"}})").status, 200u);
  // Name and kind still match the built-in, so the new key goes into the jackett settings and no
  // custom source is made.
  EXPECT_EQ(settings()->jackettKey, "jk2");
  // A different name turns the built-in into a custom source: its own fields are emptied, the key
  // jk2 moves along although the request has none, and custom-4 is the next free id.
  ASSERT_EQ(post(R"({"updateSource": {"url": "http://j:9117", "id": "jackett", "name": "Mine"}})").status, 200u);
  EXPECT_EQ(settings()->jackettUrl, "");
  EXPECT_EQ(settings()->jackettKey, "");
  EXPECT_EQ(settings()->customSources.back().id, "custom-4");
  EXPECT_EQ(settings()->customSources.back().apiKey, "jk2");
  // The disabled state follows the source to its new id: "jackett" leaves the list and "custom-4"
  // is appended after "x".
  EXPECT_EQ(settings()->disabledSourceIds, (std::vector<std::string>{"x", "custom-4"}));

  // Disabled custom sources come back when the list leaves them out.
  save({{"customSources", json::array({custom("c1", "http://c/1", false)})}});
  // The ids are trimmed, and empty or non-string entries are dropped without an error, but
  // duplicates stay: " a " and "a" give two entries.
  ASSERT_EQ(post(R"({"disabledSourceIds": [" a ", "", 3, "a"]})").status, 200u);
  EXPECT_TRUE(settings()->customSources[0].enabled);
  EXPECT_EQ(settings()->disabledSourceIds, (std::vector<std::string>{"a", "a"}));
  ASSERT_EQ(post(R"({"removeSourceId": "c1"})").status, 200u);
  EXPECT_TRUE(settings()->customSources.empty());
  // Removing an id that no source has still succeeds, so a repeated removal does no harm.
  ASSERT_EQ(post(R"({"removeSourceId": "none"})").status, 200u);
  auto empty = post("{}");
  ASSERT_EQ(empty.status, 200u);
  EXPECT_EQ(body_json(empty)["sources"], json::array());
}

// Each add reads the stored sources and writes them back with one more. If two such changes could
// interleave, one would overwrite the other and fewer than twelve sources would remain, even with
// every reply at 200.
TEST_F(SourceRoutes, OverlappingChangesAreAllKept) {
  constexpr int kWriters = 12;
  std::vector<std::future<mux::Response>> replies;
  for (int i = 0; i < kWriters; ++i) {
    auto req = router_test::make_request("POST", "/api/sources", "127.0.0.1", {{"content-type", "application/json"}});
    req.body = router_test::body_of(R"({"addSource": {"url": "http://host)" + std::to_string(i) + R"("}})");
    req.ext.insert(auth::OwnerSurfaceVerified{true});
    // Starts the request without waiting for it. The replies are collected only after the last one
    // is started, which is what lets them overlap.
    replies.push_back(rt_.start(routes_->dispatch(std::move(req))));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().status, 200u);
  EXPECT_EQ(settings()->customSources.size(), static_cast<std::size_t>(kWriters));
}

}  // namespace
}  // namespace corvanta::search_test

namespace corvanta::search_test {
namespace {

TEST_F(SourceRoutes, AnUnreadableStoredSourceIsKeptUntilTheOwnerRemovesIt) {
  // The numeric url makes this element unreadable, but its id, name and key can still be picked
  // out. The id custom-1 is chosen because it is the first one the generator would otherwise hand
  // out.
  const std::string broken = R"({"name":"Old box","id":"custom-1","kind":"torznab","url":7,"apiKey":"OLDKEY"})";
  const std::string nameless = R"({"url":"http://nameless/api","kind":"torznab"})";
  // Built by joining text, not by dumping a parsed document, so the two bad elements are stored
  // with exactly the bytes searched for later. They stand at indexes 1 and 2, after the usable a.
  store_row(R"({"FriendlyName":"box","customSources":[)" + custom("a", "http://a/api").dump() + "," + broken + "," +
            nameless + "]}");
  restart();
  ASSERT_EQ(settings()->customSources.size(), 1u);

  auto listed = [&] { return body_json(get("/api/sources"))["sources"]; };
  auto sources = listed();
  ASSERT_EQ(sources.size(), 3u) << sources.dump();
  // What can be read is shown, the url is left empty because it is not a string, and the source
  // counts as disabled. The stored key appears only as hasKey.
  EXPECT_EQ(sources[1], json({{"id", "custom-1"}, {"name", "Old box"}, {"kind", "torznab"}, {"url", ""},
                              {"enabled", false}, {"origin", "owner"}, {"hasKey", true}, {"unreadable", true},
                              {"fault", "a member has the wrong type"}}));
  EXPECT_EQ(sources[2]["id"], "unreadable-3");
  EXPECT_EQ(sources[2]["fault"], "missing field `id` in struct CustomSearchSource");
  EXPECT_EQ(get("/api/sources").body.bytes.find("OLDKEY"), std::string::npos);

  // Saves of other settings, changes of the sources and a restart: the
  // stored elements stay byte for byte, and their ids stay taken.
  const std::string kept = broken + "," + nameless;
  // Saving an unrelated setting rewrites the whole row, which is where elements missing from the
  // parsed list could get lost.
  save({{"FriendlyName", "new"}});
  EXPECT_NE(row().find(kept), std::string::npos) << row();
  auto added = post(R"({"addSource": {"url": "http://n/api", "kind": "torznab"}, "disabledSourceIds": ["a"]})");
  ASSERT_EQ(added.status, 200u) << added.body.bytes;
  // custom-1 belongs to the unreadable element, so the generator has to skip it.
  EXPECT_EQ(settings()->customSources.back().id, "custom-2");
  EXPECT_NE(row().find(kept), std::string::npos) << row();
  // An unreadable source can be listed and removed, but not edited: an update finds no such
  // source.
  EXPECT_EQ(post(R"({"updateSource": {"url": "http://o/api", "id": "custom-1"}})").status, 404u);
  restart();
  EXPECT_NE(row().find(kept), std::string::npos) << row();
  ASSERT_EQ(listed().size(), 4u);

  // Only the owner's removal drops one.
  auto removed = post(R"({"removeSourceId": "custom-1"})");
  ASSERT_EQ(removed.status, 200u) << removed.body.bytes;
  EXPECT_EQ(row().find(broken), std::string::npos) << row();
  EXPECT_NE(row().find(nameless), std::string::npos) << row();
  // The id from the earlier listing still finds this element after its neighbour has been removed.
  ASSERT_EQ(post(R"({"removeSourceId": "unreadable-3"})").status, 200u);
  EXPECT_EQ(row().find(nameless), std::string::npos) << row();
  restart();
  auto left = listed();
  ASSERT_EQ(left.size(), 2u) << left.dump();
  EXPECT_EQ(left[0]["id"], "a");
  EXPECT_EQ(left[1]["id"], "custom-2");
}

}  // namespace
}  // namespace corvanta::search_test

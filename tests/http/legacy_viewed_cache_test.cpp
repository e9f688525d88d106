// POST "/viewed" (marks listed, set and removed) and POST "/cache" (the
// cache report of one torrent).
#include "http/legacy_api_fixture.hpp"

#include "db/settings_store.hpp"
#include "db/torrent_rows.hpp"
#include "db/viewed_rows.hpp"

namespace corvanta::legacy_test {
namespace {

class ViewedRoute : public LegacyApiTest {
 protected:
  // Takes built JSON. Refusals posts raw text instead, since bodies such as "abc" cannot be
  // expressed this way.
  mux::Response viewed(const json& body) { return post("/viewed", body.dump()); }
  // Reads the table directly, with no hash given to get the marks of all torrents, so a removal is
  // checked without relying on the route's own list action.
  std::vector<ViewedItem> marks() {
    auto all = list_viewed(db(), std::nullopt);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<ViewedItem>{};
  }
};

TEST_F(ViewedRoute, SetListAndRemove) {
  // The same hash as kHash in upper case. Setting index 2 under both spellings must leave one
  // mark, which shows that the route brings hashes to lower case before storing them.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // Four calls leave three marks: the first two meet in one, and -1 is accepted as an index of its
  // own beside 2.
  for (const json& body : {json{{"action", "set"}, {"hash", upper}, {"file_index", 2}},
                           json{{"action", "set"}, {"hash", kHash}, {"file_index", 2}},  // again
                           json{{"action", "set"}, {"hash", kHash}, {"file_index", -1}},
                           json{{"action", "set"}, {"hash", kOther}, {"file_index", 1}}}) {
    auto r = viewed(body);
    ASSERT_EQ(r.status, 200u) << body.dump() << r.body.bytes;
    EXPECT_EQ(r.body.bytes, R"({"ok":true})");
    EXPECT_EQ(content_type(r), "application/json");
  }
  // The list comes sorted by index, -1 before 2, although 2 was set first. Comparing raw bytes
  // also pins the key order.
  auto one = viewed({{"action", "list"}, {"hash", kHash}});
  EXPECT_EQ(one.body.bytes, R"([{"hash":")" + kHash + R"(","file_index":-1},{"hash":")" + kHash +
                                R"(","file_index":2}])");
  // An invalid hash lists every torrent's marks.
  for (const json& body : {json{{"action", "list"}, {"hash", "xyz"}}, json{{"action", "list"}},
                           json{{"action", "list"}, {"hash", 5}}}) {
    auto all = body_json(viewed(body));
    ASSERT_EQ(all.size(), 3u) << body.dump();
    EXPECT_EQ(all[2]["hash"], kOther);
  }

  // With an index, just that mark goes and -1 stays. Without one, as in the next call, the whole
  // torrent is cleared.
  ASSERT_EQ(viewed({{"action", "rem"}, {"hash", kHash}, {"file_index", 2}}).status, 200u);
  EXPECT_EQ(marks(), (std::vector<ViewedItem>{{kHash, -1}, {kOther, 1}}));
  auto all_of_one = viewed({{"action", "rem"}, {"hash", kHash}});
  EXPECT_EQ(all_of_one.body.bytes, R"({"ok":true})");
  EXPECT_EQ(marks(), (std::vector<ViewedItem>{{kOther, 1}}));
  // Nothing is left to remove by now, and the answer is still ok: removing twice is no error.
  EXPECT_EQ(viewed({{"action", "rem"}, {"hash", kHash}}).body.bytes, R"({"ok":true})");
}

// The index must be a JSON integer that fits: 2.5, "2" and 18446744073709551615, which is 2^64 - 1
// and above the signed 64-bit range, are refused just like an absent one. Action names are
// case-sensitive, and an action that is no string is reported as an empty name.
TEST_F(ViewedRoute, Refusals) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"abc", "Invalid JSON body"},
      {"", "Invalid JSON body"},
      {"[]", "Expected JSON object"},
      {R"({"action":"set","hash":")" + kHash + R"(","file_index":2.5})", "Missing hash or file_index"},
      {R"({"action":"set","hash":")" + kHash + R"(","file_index":"2"})", "Missing hash or file_index"},
      {R"({"action":"set","hash":")" + kHash + R"(","file_index":18446744073709551615})",
       "Missing hash or file_index"},
      {R"({"action":"set","hash":"xyz","file_index":2})", "Missing hash or file_index"},
      {R"({"action":"set","file_index":2})", "Missing hash or file_index"},
      {R"({"action":"rem","hash":"xyz"})", "Missing hash"},
      {R"({"action":"rem"})", "Missing hash"},
      {R"({"action":"Set"})", "Unsupported viewed action: Set"},
      {R"({"action":7})", "Unsupported viewed action: "},
      {"{}", "Unsupported viewed action: "},
  };
  for (const auto& c : cases) {
    auto r = post("/viewed", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(error_of(r), c.error) << c.body;
  }
  // None of the refused bodies may have left a mark, even those with a valid hash.
  EXPECT_TRUE(marks().empty());
}

class CacheRoute : public LegacyApiTest {};

// The engine answers code 2, "torrent not held", and no row exists, so the report is empty but
// still a 200. A bad or absent hash becomes an empty string, and JSON that is no object is
// accepted too, unlike in "/viewed", which refuses "[]".
TEST_F(CacheRoute, ReportsWithoutAStatus) {
  fe::set_reply("get", {2, "torrent not held", {}});
  struct Case {
    std::string body;
    std::string hash;
  } cases[] = {
      {R"({"hash":")" + kHash + R"("})", kHash},
      {R"({"hash":")" + std::string("0123456789ABCDEF0123456789ABCDEF01234567") + R"("})", kHash},
      {R"({"hash":"xyz"})", ""},
      {R"({"hash":5})", ""},
      {"[]", ""},
      {"{}", ""},
      {"3", ""},
  };
  for (const auto& c : cases) {
    auto r = post("/cache", c.body);
    ASSERT_EQ(r.status, 200u) << c.body;
    // Compares the raw text because key order counts. With no settings saved, the capacity is
    // 536870912 bytes, or 512 MiB.
    EXPECT_EQ(r.body.bytes, R"({"Hash":")" + c.hash +
                                R"(","Capacity":536870912,"Filled":0,"PiecesCount":0,"PiecesLength":0,)"
                                R"("Torrent":null,"Pieces":{},"Readers":[]})")
        << c.body;
  }
  // Text that does not parse as JSON is the one kind of body refused here.
  auto bad = post("/cache", "abc");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(error_of(bad), "Invalid JSON body");
}

TEST_F(CacheRoute, ReportsAHeldOrStoredTorrent) {
  // 1 << 26 is 67108864 bytes, or 64 MiB. It differs from the 512 MiB reported without settings,
  // so the Capacity check proves that the saved value is read.
  ASSERT_TRUE(save_settings(db(), json{{"CacheSize", 1 << 26}}));
  fe::set_reply("get", {0, {}, engine_status(kHash)});
  auto held = body_json(post("/cache", json{{"hash", kHash}}.dump()));
  EXPECT_EQ(held["Capacity"], 1 << 26);
  EXPECT_EQ(held["Filled"], 300);
  EXPECT_EQ(held["Torrent"]["hash"], kHash);
  EXPECT_EQ(held["Torrent"]["stat"], 3);

  TorrentRecord rec;
  rec.hash = kOther;
  rec.title = "Stored";
  rec.timestamp = 1700000000;
  ASSERT_TRUE(upsert_torrent_record(db(), rec));
  // Code 2 sends the route to the database, where the row just written supplies the title and a
  // "Torrent in db" status.
  fe::set_reply("get", {2, "torrent not held", {}});
  auto stored = body_json(post("/cache", json{{"hash", kOther}}.dump()));
  EXPECT_EQ(stored["Filled"], 0);
  EXPECT_EQ(stored["Torrent"]["stat_string"], "Torrent in db");
  EXPECT_EQ(stored["Torrent"]["title"], "Stored");

  // Any other engine failure is dropped: the torrent counts as unknown.
  fe::set_reply("get", {5, "engine broke", {}});
  auto failed = body_json(post("/cache", json{{"hash", kOther}}.dump()));
  // The row of kOther is still there, yet Torrent is null: the fallback to the database is taken
  // for code 2, not for code 5.
  EXPECT_TRUE(failed["Torrent"].is_null());
}

class LegacyRoutes : public LegacyApiTest {};

// A known path with the wrong method must give 405 and not 404. The requests go straight to the
// route table, without the access layer.
TEST_F(LegacyRoutes, PostOnlyAndTheDefaultBodyLimit) {
  for (const char* path : {"/torrents", "/settings", "/torrent/upload", "/viewed", "/cache"}) {
    auto req = router_test::make_request("GET", path);
    EXPECT_EQ(rt_.run(routes_->dispatch(std::move(req))).status, 405u) << path;
  }
  // The five paths of the loop above are the whole table. A new route changes this count and
  // belongs in that loop.
  EXPECT_EQ(routes_->size(), 5u);
  EXPECT_FALSE(routes_->match("/playlist"));
  // Only the upload route takes more than the default 1 MiB.
  const std::string big = "{\"hash\":\"" + std::string((1u << 20) + 1, 'a') + "\"}";
  // The hash alone is 1048577 characters, one over 1 MiB. The upload route is left out because its
  // limit is larger; SizeLimits covers it.
  for (const char* path : {"/torrents", "/settings", "/viewed", "/cache"}) {
    auto r = post(path, big, true);
    EXPECT_EQ(r.status, 413u) << path;
    EXPECT_EQ(error_of(r), "Failed to buffer the request body: length limit exceeded") << path;
  }
}

}  // namespace
}  // namespace corvanta::legacy_test

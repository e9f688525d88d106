// A saved add whose row cannot be written (the database refuses every write
// of the torrents table) is answered with the error and leaves nothing
// behind: a torrent this add brought into the engine is removed again, one
// the engine held before stays, and a stored row stays as it was. By magnet,
// by .torrent URL and by upload.
#include "http/legacy_api_fixture.hpp"

#include "db/torrent_rows.hpp"
#include "http_torrents/torrent_file_hash.hpp"
#include "search/indexer_fixture.hpp"

namespace corvanta::legacy_test {
namespace {

// A one-file .torrent and the SHA-1 of its info dictionary.
const std::string kTorrent =
    "d8:announce26:udp://127.0.0.1:1/announce4:infod6:lengthi5e4:name5:a.txt12:piece lengthi16384e"
    "6:pieces20:ZZZZZZZZZZZZZZZZZZZZee";
const std::string kTorrentHash = "db76a34b5b799e28c37651c57b5686478c917c0c";
constexpr const char* kFormBoundary = "----cvFailedAddBoundary";

enum class AddBy { magnet, torrent_url, upload };
enum class Before { nothing, held, stored };

class FailedSavedAdd : public LegacyApiTest {
 protected:
  FailedSavedAdd() {
    const net_guard::UrlOrigin origin{"http", "127.0.0.1", torrent_host_.port()};
    trusted_origins_ = [origin](std::string_view) { return std::vector<net_guard::UrlOrigin>{origin}; };
  }

  static search_test::FixtureReply torrent_file(const std::string&) {
    search_test::FixtureReply reply;
    reply.content_type = "application/x-bittorrent";
    reply.body = kTorrent;
    return reply;
  }

  void store_row() {
    TorrentRecord rec;
    rec.hash = kTorrentHash;
    rec.title = "Stored";
    rec.link = "magnet:?xt=urn:btih:" + kTorrentHash;
    rec.timestamp = 1700000000;
    ASSERT_TRUE(upsert_torrent_record(db(), rec));
  }

  // Every later write of the torrents table fails as on a full disk.
  void refuse_torrent_writes() {
    auto lock = db().db_lock();
    ASSERT_TRUE(lock) << lock.error();
    auto made = lock->conn().exec_batch(
        "CREATE TRIGGER full_insert BEFORE INSERT ON torrents BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
        "CREATE TRIGGER full_update BEFORE UPDATE ON torrents BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
    ASSERT_TRUE(made) << made.error();
  }

  mux::Response add(AddBy by) {
    switch (by) {
      case AddBy::magnet:
        return post("/torrents", json{{"action", "add"}, {"link", "magnet:?xt=urn:btih:" + kTorrentHash},
                                      {"title", "New"}, {"save_to_db", true}}.dump());
      case AddBy::torrent_url:
        return post("/torrents", json{{"action", "add"}, {"link", torrent_host_.url("/a.torrent")},
                                      {"title", "New"}, {"save_to_db", true}}.dump());
      case AddBy::upload: {
        std::string body;
        for (const auto& [name, content] : {std::pair<std::string, std::string>{"title", "New"}, {"file", kTorrent}}) {
          body += std::string("--") + kFormBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
          if (name == "file") body += "; filename=\"a.torrent\"";
          body += "\r\n\r\n" + content + "\r\n";
        }
        body += std::string("--") + kFormBoundary + "--\r\n";
        return post("/torrent/upload", std::move(body), false,
                    std::string("multipart/form-data; boundary=") + kFormBoundary);
      }
    }
    return {};
  }

  search_test::IndexerFixture torrent_host_{&torrent_file};
};

TEST_F(FailedSavedAdd, LeavesTheEngineAndTheLibraryAsItFoundThem) {
  struct Case {
    AddBy by;
    Before before;
    bool removed;  // the add brought the torrent, so its undo removes it
  } cases[] = {
      {AddBy::magnet, Before::nothing, true},      {AddBy::magnet, Before::held, false},
      {AddBy::magnet, Before::stored, true},       {AddBy::torrent_url, Before::nothing, true},
      {AddBy::torrent_url, Before::held, false},   {AddBy::torrent_url, Before::stored, true},
      {AddBy::upload, Before::nothing, true},      {AddBy::upload, Before::held, false},
      {AddBy::upload, Before::stored, true},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    const std::string label = "add " + std::to_string(int(c.by)) + ", before " + std::to_string(int(c.before));
    if (c.before == Before::stored) store_row();
    if (c.before == Before::held) {
      fe::set_reply("get", {0, {}, engine_status(kTorrentHash)});
      known_hash_insert(*app_, kTorrentHash);
    } else {
      fe::set_reply("get", {2, "torrent not held", {}});
    }
    fe::set_reply("add", {0, {}, engine_status(kTorrentHash)});
    fe::set_reply("upload", {0, {}, engine_status(kTorrentHash)});
    refuse_torrent_writes();

    auto r = add(c.by);
    EXPECT_EQ(r.status, 500u) << label << ": " << r.body.bytes;
    EXPECT_NE(error_of(r).find("database or disk is full"), std::string::npos) << label << ": " << r.body.bytes;

    const auto removed = fe::counters().removed_hashes;
    EXPECT_EQ(removed, c.removed ? std::vector<std::string>{kTorrentHash} : std::vector<std::string>{}) << label;
    auto row = get_torrent_record(db(), kTorrentHash);
    ASSERT_TRUE(row) << label;
    EXPECT_EQ(row->has_value(), c.before == Before::stored) << label;
    if (*row) EXPECT_EQ((*row)->title, "Stored") << label;
    EXPECT_EQ(known_hash_contains(*app_, kTorrentHash), c.before == Before::held) << label;
  }
}

TEST(TorrentFileInfohash, IsTheHashOfTheInfoDictionaryOrNone) {
  struct Case {
    std::string bytes;
    std::optional<std::string> hash;
  } cases[] = {
      {kTorrent, kTorrentHash},
      {"d4:infod6:lengthi5e4:name5:a.txt12:piece lengthi16384e6:pieces20:ZZZZZZZZZZZZZZZZZZZZee", kTorrentHash},
      {kTorrent.substr(0, kTorrent.size() - 2), std::nullopt},  // cut inside the info dictionary
      {"d8:announce3:abce", std::nullopt},                      // no info
      {"d4:info3:abce", std::nullopt},                          // info is no dictionary
      {"d4:infod4:name99:ae", std::nullopt},                    // a string longer than the bytes
      {"l4:infoe", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(http_torrents::torrent_file_infohash(bytes), c.hash) << c.bytes;
  }
}

}  // namespace
}  // namespace corvanta::legacy_test

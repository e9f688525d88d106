/*
 * Checks the stored torrent rows through the public operations and, where those hide something,
 * through raw SQL from the fixture. Tests start from one filled record, save it, and then vary the
 * hash spelling, the missing fields or the stored column text. The operations share the rows of a
 * single database per test, so the order of calls within a test matters: later expectations rest
 * on what earlier calls stored.
 */
#include "core/db_test_fixture.hpp"
#include "db/info_cache.hpp"
#include "db/torrent_rows.hpp"
#include "db/viewed_rows.hpp"

namespace corvanta {
namespace {

using testing::DbFixture;

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
// The same hash as a base32 text.
const std::string kHashBase32 = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";

// Gives every field it sets a value that differs from empty, so a field lost in a later save shows
// up. The second file has length 0 to prove that a zero length survives storing.
TorrentRecord full_record() {
  TorrentRecord r;
  r.hash = kHash;
  r.title = "Title";
  r.name = "Name";
  r.link = "magnet:?xt=urn:btih:" + kHash;
  r.poster = "poster";
  r.category = "movie";
  r.data = "{}";
  r.file_stats = {{1, "dir/a.mkv", 100}, {2, "dir/b.srt", 0}};
  r.torrent_blob = Bytes{1, 2, 3};
  r.torrent_size = 100;
  r.timestamp = 10;
  return r;
}

// The second save splits the fields in two groups. Title, poster, category, data and timestamp are
// overwritten even by empty values, while name, link, file list, size and blob keep what the first
// save stored.
TEST_F(DbFixture, UpsertKeepsStoredFieldsASparseSaveLacks) {
  ASSERT_TRUE(upsert_torrent_record(db(), full_record()).ok());
  TorrentRecord sparse;
  // Leading blanks and capitals must be normalised to kHash; otherwise the second save would add a
  // row and the count below would be 2.
  sparse.hash = "  " + std::string("0123456789ABCDEF0123456789ABCDEF01234567");
  sparse.timestamp = 20;
  sparse.torrent_blob = Bytes{};  // an empty blob counts as none
  ASSERT_TRUE(upsert_torrent_record(db(), sparse).ok());

  auto got = get_torrent_record(db(), kHash);
  ASSERT_TRUE(got.ok() && got->has_value());
  const TorrentRecord& r = **got;
  EXPECT_EQ(r.hash, kHash);
  EXPECT_EQ(r.title, "");
  EXPECT_EQ(r.poster, "");
  EXPECT_EQ(r.category, "");
  EXPECT_EQ(r.data, "");
  EXPECT_EQ(r.timestamp, 20);
  EXPECT_EQ(r.name, "Name");
  EXPECT_EQ(r.link, full_record().link);
  EXPECT_EQ(r.file_stats, full_record().file_stats);
  EXPECT_EQ(r.torrent_size, 100);
  EXPECT_FALSE(r.torrent_blob.has_value());  // reads never carry the blob
  // The first star opens the result, the second the optional blob inside it.
  EXPECT_EQ(**load_torrent_blob(db(), kHash), (Bytes{1, 2, 3}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM torrents"), 1);
  EXPECT_EQ(text("SELECT file_stats_json FROM torrents"),
            R"([{"id":1,"path":"dir/a.mkv","length":100},{"id":2,"path":"dir/b.srt","length":0}])");
}

TEST_F(DbFixture, EveryTorrentOperationUsesTheCanonicalHash) {
  TorrentRecord r = full_record();
  r.torrent_blob.reset();
  r.hash = kHashBase32;
  ASSERT_TRUE(upsert_torrent_record(db(), r).ok());
  EXPECT_EQ(text("SELECT hash FROM torrents"), kHash);
  // Four spellings of one hash: plain, capitals with blanks around, base32, and base32 in mixed
  // case with a trailing blank. Each must find the row that was saved under the base32 form.
  const std::string forms[] = {kHash, " 0123456789ABCDEF0123456789ABCDEF01234567\t",
                               kHashBase32, "aeruKZ4JVPG66AJDIVTYTK6N54ASGRLH "};
  for (const auto& form : forms) {
    auto got = get_torrent_record(db(), form);
    ASSERT_TRUE(got.ok() && got->has_value()) << form;
    EXPECT_TRUE(torrent_blob_missing(db(), form)) << form;
  }
  // Stores through one spelling, then checks and loads through two others, so all three calls have
  // to reach the same row.
  EXPECT_TRUE(*store_torrent_blob_once(db(), forms[1], Bytes{9}));
  EXPECT_FALSE(torrent_blob_missing(db(), forms[2]));
  EXPECT_EQ(**load_torrent_blob(db(), forms[3]), Bytes{9});

  // The third text is one digit short, with 39 instead of 40. Lookups answer as if there were no
  // such row and the blob store answers false, but the upsert reports an error, since a record
  // that cannot be saved must not vanish silently.
  for (const char* bad : {"", "xyz", "0123456789abcdef0123456789abcdef0123456", "'; DROP TABLE torrents; --"}) {
    EXPECT_FALSE(get_torrent_record(db(), bad)->has_value()) << bad;
    EXPECT_FALSE(torrent_blob_missing(db(), bad));
    EXPECT_FALSE(*store_torrent_blob_once(db(), bad, Bytes{1}));
    TorrentRecord b = full_record();
    b.hash = bad;
    auto st = upsert_torrent_record(db(), b);
    ASSERT_FALSE(st.ok()) << bad;
    EXPECT_EQ(st.error(), "invalid info-hash");
  }
  // Still one row: no bad hash was stored, and the quoted SQL was handled as plain text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM torrents"), 1);
}

TEST_F(DbFixture, ListOrdersByTimestampThenTitleDescending) {
  struct Row {
    char digit;
    const char* title;
    std::int64_t ts;
  };
  // Titles b and c share timestamp 5 and b is saved first, so c coming out ahead of b shows that
  // the title decides and not the order of saving. Repeating one digit 40 times makes a distinct
  // valid hash for each row.
  for (Row row : {Row{'1', "b", 5}, Row{'2', "a", 7}, Row{'3', "c", 5}, Row{'4', "a", 1}}) {
    TorrentRecord r = full_record();
    r.hash = std::string(40, row.digit);
    r.title = row.title;
    r.timestamp = row.ts;
    ASSERT_TRUE(upsert_torrent_record(db(), r).ok());
  }
  auto list = list_torrent_records(db());
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> titles;
  for (const auto& r : *list) titles.push_back(r.title + std::to_string(r.timestamp));
  EXPECT_EQ(titles, (std::vector<std::string>{"a7", "c5", "b5", "a1"}));
}

TEST_F(DbFixture, BadFileListReadsEmptyAndBadColumnFailsTheList) {
  ASSERT_TRUE(upsert_torrent_record(db(), full_record()).ok());
  // Text that is no JSON, an object with a repeated key, an id of the wrong type, and an object
  // where an array belongs. Each costs the record its file list only; the read itself succeeds.
  for (const char* stored : {"not json", R"([{"id":1,"id":2}])", R"([{"id":"1"}])", "{}"}) {
    exec(std::string("UPDATE torrents SET file_stats_json = '") + stored + "'");
    auto got = get_torrent_record(db(), kHash);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE((*got)->file_stats.empty()) << stored;
  }
  // A missing id or length reads as 0 and an unknown member is ignored, so this list is kept.
  exec(R"(UPDATE torrents SET file_stats_json = '[{"path":"x","extra":true}]')");
  EXPECT_EQ((*get_torrent_record(db(), kHash))->file_stats, (std::vector<TorrentFileStat>{{0, "x", 0}}));

  // SQLite keeps this text as text even in a numeric column. Unlike a broken file list, a column
  // of the wrong type makes the whole listing fail.
  exec("UPDATE torrents SET torrent_size = 'big'");
  EXPECT_FALSE(list_torrent_records(db()).ok());
}

TEST_F(DbFixture, BlobIsStoredOnceAndEmptyBlobReadsAbsent) {
  TorrentRecord r = full_record();
  r.torrent_blob.reset();
  ASSERT_TRUE(upsert_torrent_record(db(), r).ok());
  // The empty blob is turned down without using up the single store: {7} is still accepted after
  // it, and only then is {8} refused.
  EXPECT_FALSE(*store_torrent_blob_once(db(), kHash, Bytes{}));
  EXPECT_TRUE(*store_torrent_blob_once(db(), kHash, Bytes{7}));
  EXPECT_FALSE(*store_torrent_blob_once(db(), kHash, Bytes{8}));
  EXPECT_EQ(**load_torrent_blob(db(), kHash), Bytes{7});
  // A valid hash without a row gets false; storing a blob needs an existing record.
  EXPECT_FALSE(*store_torrent_blob_once(db(), std::string(40, 'e'), Bytes{8}));
  // A blob of length zero is not NULL. Loading reports it as absent, yet torrent_blob_missing
  // answers false for it.
  exec("UPDATE torrents SET torrent_blob = zeroblob(0)");
  EXPECT_FALSE(load_torrent_blob(db(), kHash)->has_value());
  EXPECT_FALSE(torrent_blob_missing(db(), kHash));
}

TEST_F(DbFixture, CombinedClosures) {
  TorrentRecord r = full_record();
  r.torrent_blob.reset();
  ASSERT_TRUE(upsert_torrent_record(db(), r).ok());
  ASSERT_TRUE(mark_viewed(db(), kHash, 1).ok());
  // This hash has no torrent row. Its mark must outlive the removal of kHash at the end.
  ASSERT_TRUE(mark_viewed(db(), std::string(40, 'f'), 1).ok());

  auto state = get_record_with_blob_state(db(), kHash);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->record.has_value());
  EXPECT_TRUE(state->blob_missing);

  EXPECT_FALSE(load_torrent_data(db(), kHash)->has_value());
  // One call fills both places: the two loads below read the same bytes from the info cache and
  // from the torrent row.
  ASSERT_TRUE(store_torrent_data(db(), kHash, Bytes{4, 5}).ok());
  EXPECT_EQ(**load_info_blob(db(), kHash), (Bytes{4, 5}));
  EXPECT_EQ(**load_torrent_blob(db(), kHash), (Bytes{4, 5}));
  exec("DELETE FROM info_cache");
  EXPECT_EQ(**load_torrent_data(db(), kHash), (Bytes{4, 5}));  // falls back to the row

  // Takes the record and its viewed mark together, which leaves one of the two marks set above.
  ASSERT_TRUE(remove_stored_torrent(db(), kHash).ok());
  EXPECT_FALSE(get_torrent_record(db(), kHash)->has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM viewed"), 1);  // only the other hash's mark
}

}  // namespace
}  // namespace corvanta

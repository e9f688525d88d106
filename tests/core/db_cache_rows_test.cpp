/*
 * Checks how the viewed marks and the peer, info and media caches normalise info-hashes, limit
 * their size and treat unusable input. The tests save through the real functions, then count rows
 * with SQL or load them back; rows that need a chosen age are inserted with raw SQL instead.
 * Upper-case hashes are stored and found in their lower-case form. Some bad input is an error and
 * some is quietly skipped, so the exact outcome of a case matters.
 */
#include "core/db_test_fixture.hpp"
#include "db/info_cache.hpp"
#include "db/media_rows.hpp"
#include "db/peer_cache.hpp"
#include "db/viewed_rows.hpp"
#include "lib/clock.hpp"

namespace corvanta {
namespace {

using testing::DbFixture;

const std::string kA = std::string(40, 'a');
const std::string kB = std::string(40, 'b');

// Writes n as 40 lower-case hex digits with leading zeros, which gives a valid info-hash per
// number; the buffer has one more byte for the terminator. For example, 999 ends in 3e7.
std::string hash_n(int n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", n);
  return buf;
}

TEST_F(DbFixture, ViewedMarks) {
  // The blank and the upper-case letters are normalised away, so this is the same mark as the next
  // line's, and repeating a mark adds no row. That leaves three rows: two for kA and one for kB.
  ASSERT_TRUE(mark_viewed(db(), " " + std::string(40, 'A'), 2).ok());
  ASSERT_TRUE(mark_viewed(db(), kA, 2).ok());
  ASSERT_TRUE(mark_viewed(db(), kA, 0).ok());
  ASSERT_TRUE(mark_viewed(db(), kB, 1).ok());
  ASSERT_TRUE(mark_viewed(db(), "   ", 1).ok());  // blank: nothing written
  EXPECT_EQ(mark_viewed(db(), "not-a-hash", 1).error(), "invalid info-hash");
  EXPECT_EQ(count("SELECT COUNT(*) FROM viewed"), 3);

  // With nullopt the marks of both hashes come back, sorted by hash and then index, not by the
  // order of marking.
  EXPECT_EQ(*list_viewed(db(), std::nullopt),
            (std::vector<ViewedItem>{{kA, 0}, {kA, 2}, {kB, 1}}));
  EXPECT_EQ(*list_viewed(db(), std::string_view(" " + std::string(40, 'A'))),
            (std::vector<ViewedItem>{{kA, 0}, {kA, 2}}));
  // An empty filter matches nothing, unlike nullopt, which applies no filter.
  EXPECT_TRUE(list_viewed(db(), std::string_view(""))->empty());

  ASSERT_TRUE(unmark_viewed(db(), kA, 2).ok());
  EXPECT_EQ(*list_viewed(db(), std::string_view(kA)), (std::vector<ViewedItem>{{kA, 0}}));
  ASSERT_TRUE(mark_viewed(db(), kA, 5).ok());
  // A negative index clears the whole hash, here indexes 0 and 5, as nullopt does for kB below.
  ASSERT_TRUE(unmark_viewed(db(), kA, -1).ok());
  EXPECT_TRUE(list_viewed(db(), std::string_view(kA))->empty());
  ASSERT_TRUE(unmark_viewed(db(), kB, std::nullopt).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM viewed"), 0);
}

TEST(PeerAddrText, WritesAndReadsAddresses) {
  EXPECT_EQ(peer_addr_text({"10.0.0.1", 6881}), "10.0.0.1:6881");
  // IPv6 text is shortened, lowercased and put in brackets, since its own colons would blur where
  // the port starts.
  EXPECT_EQ(peer_addr_text({"2001:DB8:0:0::1", 80}), "[2001:db8::1]:80");
  EXPECT_EQ(peer_addr_text({"peer.example", 80}), "peer.example:80");
  EXPECT_EQ(peer_addr_text({" 10.0.0.1", 80}), " 10.0.0.1:80");

  struct Case {
    const char* addr;
    std::optional<PeerEndpoint> peer;
  };
  // Reading is looser than writing: outer blanks, doubled brackets and a plus sign are accepted. A
  // port outside 1 to 65535, no port, or an empty host gives nullopt.
  const Case cases[] = {
      {"10.0.0.1:6881", PeerEndpoint{"10.0.0.1", 6881}},
      {" [2001:db8::1]:80 ", PeerEndpoint{"2001:db8::1", 80}},
      {"peer.example:80", PeerEndpoint{"peer.example", 80}},
      {"[[odd]]:+81", PeerEndpoint{"odd", 81}},
      {"10.0.0.1:0", std::nullopt},
      {"[::1]:0", std::nullopt},
      {"name:0", std::nullopt},
      {"name:65536", std::nullopt},
      {"name:-1", std::nullopt},
      {"name", std::nullopt},
      {"[]:80", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_from_addr_text(c.addr), c.peer) << c.addr;
}

TEST_F(DbFixture, SavePeersKeepsTheFirst64UsableOnes) {
  // The limit of 64 is applied before unusable entries are skipped. The three bad ones use up
  // places, so the last peer stored is number 60, the 64th entry of the list.
  std::vector<PeerEndpoint> peers = {{"", 1}, {"  ", 2}, {"10.0.0.1", 0}};
  for (int i = 0; i < 70; ++i) peers.push_back({"10.1.0." + std::to_string(i), 1000});
  ASSERT_TRUE(save_peers(db(), kA, peers).ok());
  // Three unusable entries among the first 64: 61 rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache"), 61);
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache WHERE addr = '10.1.0.60:1000'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache WHERE addr = '10.1.0.61:1000'"), 0);

  ASSERT_TRUE(save_peers(db(), std::string(40, 'B'), {{"::1", 80}, {"peer.example", 81}}).ok());
  auto back = recent_peers(db(), kB, 3600, 10);
  ASSERT_TRUE(back.ok());
  std::vector<PeerEndpoint> sorted = *back;
  std::sort(sorted.begin(), sorted.end(), [](auto& x, auto& y) { return x.ip < y.ip; });
  EXPECT_EQ(sorted, (std::vector<PeerEndpoint>{{"::1", 80}, {"peer.example", 81}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache WHERE addr = '[::1]:80'"), 1);
  EXPECT_EQ(save_peers(db(), "bad", {{"::1", 80}}).error(), "invalid info-hash");
  // With no peers to store, the bad hash is not reported.
  EXPECT_TRUE(save_peers(db(), "bad", {}).ok());
}

TEST_F(DbFixture, SavePeersPurgesOldRowsAndCapsEachHash) {
  auto now = static_cast<std::int64_t>(now_secs());
  // Another hash: one row older than a day, one just inside it.
  exec("INSERT INTO peer_cache VALUES ('" + kB + "', '10.9.9.9:1', " + std::to_string(now - 90000) + ")");
  // A day is 86400 seconds: the row aged 90000 is removed and this one, aged 80000, stays. The
  // purge reaches rows of other hashes than the one being saved.
  exec("INSERT INTO peer_cache VALUES ('" + kB + "', '10.9.9.8:1', " + std::to_string(now - 80000) + ")");
  // This hash: 64 rows from an hour ago.
  for (int i = 0; i < 64; ++i)
    exec("INSERT INTO peer_cache VALUES ('" + kA + "', '10.8.0." + std::to_string(i) + ":1', " +
         std::to_string(now - 3600 - i) + ")");
  // Sixty-four rows plus two make 66, so the cap removes two. Ages grow with i, which makes 62 and
  // 63 the oldest.
  ASSERT_TRUE(save_peers(db(), kA, {{"10.7.0.1", 2}, {"10.7.0.2", 2}}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache WHERE hash = '" + kA + "'"), 64);
  // The two oldest rows of the hash gave way to the new ones.
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache WHERE addr IN ('10.8.0.62:1', '10.8.0.63:1')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache WHERE addr = '10.9.9.9:1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_cache WHERE addr = '10.9.9.8:1'"), 1);
}

TEST_F(DbFixture, RecentPeersFiltersByAgeOrdersAndLimits) {
  auto now = static_cast<std::int64_t>(now_secs());
  struct Row {
    const char* addr;
    std::int64_t age;
  };
  // An age of -100 puts a row in the future, and two rows hold text that peer_from_addr_text turns
  // down.
  for (Row r : {Row{"10.0.0.3:3", 30}, Row{"10.0.0.1:1", 10}, Row{"10.0.0.2:2", 20},
                Row{"bogus", 5}, Row{"10.0.0.4:0", 6}, Row{"10.0.0.9:9", -100}})
    exec("INSERT INTO peer_cache VALUES ('" + kA + "', '" + r.addr + "', " + std::to_string(now - r.age) + ")");
  auto all = recent_peers(db(), " " + std::string(40, 'A'), 25, 10);
  ASSERT_TRUE(all.ok());
  // The future row counts as newest and comes first. The row aged 30 is past the limit of 25, and
  // the unreadable ones are dropped although they are recent enough.
  EXPECT_EQ(*all, (std::vector<PeerEndpoint>{{"10.0.0.9", 9}, {"10.0.0.1", 1}, {"10.0.0.2", 2}}));
  // A limit of 0 still returns one peer.
  EXPECT_EQ(recent_peers(db(), kA, 25, 0)->size(), 1u);
  EXPECT_EQ(*recent_peers(db(), kA, -5, 10), (std::vector<PeerEndpoint>{{"10.0.0.9", 9}}));
  EXPECT_EQ(recent_peers(db(), kA, 1000, UINT64_MAX)->size(), 4u);
  EXPECT_TRUE(recent_peers(db(), "nope", 1000, 10)->empty());
}

TEST_F(DbFixture, InfoCacheLimits) {
  // An oversized blob, an empty one and a blank hash succeed without writing, so an ok status does
  // not prove that a row exists. A malformed hash is an error instead.
  EXPECT_TRUE(save_info_blob(db(), kA, std::vector<std::uint8_t>(kInfoBlobMaxBytes + 1, 1)).ok());
  EXPECT_TRUE(save_info_blob(db(), kA, {}).ok());
  EXPECT_TRUE(save_info_blob(db(), "  ", {1}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM info_cache"), 0);
  ASSERT_TRUE(save_info_blob(db(), std::string(40, 'A'), std::vector<std::uint8_t>(kInfoBlobMaxBytes, 2)).ok());
  EXPECT_EQ((*load_info_blob(db(), kA))->size(), kInfoBlobMaxBytes);
  EXPECT_FALSE(load_info_blob(db(), "")->has_value());
  EXPECT_FALSE(load_info_blob(db(), "   ")->has_value());
  EXPECT_EQ(save_info_blob(db(), "zz", {1}).error(), "invalid info-hash");

  exec("DELETE FROM info_cache");
  for (int i = 0; i < 256; ++i)
    exec("INSERT INTO info_cache VALUES ('" + hash_n(i) + "', x'01', " + std::to_string(1000 + i) + ")");
  // The new row is the 257th. hash_n(0) has the oldest time, 1000, and is the one removed.
  ASSERT_TRUE(save_info_blob(db(), hash_n(999), {3}).ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM info_cache"), 256);
  EXPECT_FALSE(load_info_blob(db(), hash_n(0))->has_value());
  EXPECT_TRUE(load_info_blob(db(), hash_n(1))->has_value());
  EXPECT_EQ(**load_info_blob(db(), hash_n(999)), std::vector<std::uint8_t>{3});
}

TEST_F(DbFixture, MediaRowsKeepTheNewestRows) {
  struct Table {
    const char* name;
    std::size_t limit;
    Status<> (*save)(const Db&, std::string_view, std::string_view);
    Result<std::optional<std::string>> (*load)(const Db&, std::string_view);
    const char* json_column;
  };
  const Table tables[] = {{"probes", kProbeMaxRows, save_probe, load_probe, "probe_json"},
                          {"keyframe_plans", kKeyframePlanMaxRows, save_keyframe_plan,
                           load_keyframe_plan, "plan_json"}};
  for (const auto& t : tables) {
    std::string key = media_cache_key(kA, 1);
    EXPECT_EQ(key, kA + ":1");
    EXPECT_FALSE(t.load(db(), key)->has_value()) << t.name;
    ASSERT_TRUE(t.save(db(), std::string(40, 'A') + ":1", R"({"v":1})").ok());
    EXPECT_EQ(**t.load(db(), key), R"({"v":1})");
    EXPECT_FALSE(t.save(db(), "nohash:1", "{}").ok());
    EXPECT_FALSE(t.load(db(), "nohash:1")->has_value());

    std::string table = t.name;
    exec("DELETE FROM " + table);
    for (std::size_t i = 0; i < t.limit; ++i)
      exec("INSERT INTO " + table + " VALUES ('" + hash_n(int(i)) + ":0', '{}', " + std::to_string(100 + i) + ")");
    // Saving an existing key replaces its text and makes it the newest.
    ASSERT_TRUE(t.save(db(), hash_n(0) + ":0", R"({"v":2})").ok());
    EXPECT_EQ(**t.load(db(), hash_n(0) + ":0"), R"({"v":2})");
    // The number 5000 must lie beyond the filled range, or this would replace a row instead of
    // adding one. hash_n(0) was refreshed by the save above, so hash_n(1) is now the oldest and
    // goes.
    ASSERT_TRUE(t.save(db(), hash_n(5000) + ":0", "{}").ok());
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table), static_cast<std::int64_t>(t.limit)) << t.name;
    EXPECT_TRUE(t.load(db(), hash_n(0) + ":0")->has_value()) << t.name;
    EXPECT_FALSE(t.load(db(), hash_n(1) + ":0")->has_value()) << t.name;
  }
}

}  // namespace
}  // namespace corvanta

/*
 * Checks how a torrent's status is assembled from the engine's live report and the stored row, and
 * how engine facts flow back into the database. The first tests call the pure merge functions on
 * hand-built records. The rest run the async operations against a scripted engine and a real
 * database file: a test stores rows, sets canned replies, runs the coroutine to its end, then
 * inspects the answer, the rows and the engine's call log. The engine's replies, holds and log are
 * shared state outside the fixture, so each fixture test starts by resetting them.
 */
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "async_harness.hpp"
#include "db/info_cache.hpp"
#include "db/peer_cache.hpp"
#include "db/torrent_rows.hpp"
#include "fake_engine/fake_engine.hpp"
#include "ffi/engine_handle.hpp"
#include "http_torrents/peer_sync.hpp"
#include "http_torrents/status_assembly.hpp"
#include "lib/clock.hpp"
#include "sample_hashes.hpp"

namespace corvanta::http_torrents {
namespace {

namespace fs = std::filesystem;
namespace fake = corvanta::fake_engine;

using testing::kHash;
using testing::kOther;

TorrentRecord row(const std::string& hash, const std::string& title, std::int64_t timestamp) {
  TorrentRecord r;
  r.hash = hash;
  r.title = title;
  r.timestamp = timestamp;
  return r;
}

// Everything but the hash and stat stays at its default, so a test sets just the engine fields
// whose precedence it checks.
EngineTorrentStatus engine_status(const std::string& hash) {
  EngineTorrentStatus e;
  e.hash = hash;
  e.stat = 3;
  return e;
}

// The same two files appear in titled_status_json, whose torrent_size of 710 is their sum, 700 +
// 10.
const std::vector<TorrentFileStat> kFiles = {{1, "a/movie.mkv", 700}, {2, "a/info.txt", 10}};

// ---- pure merges -----------------------------------------------------------

TEST(BuildStatusDto, KnownOnlyFromTheDatabase) {
  TorrentRecord r = row(kHash, "Film", 0);
  r.file_stats = kFiles;
  r.poster = "";
  r.category = "movies";
  // Read before the call, so the filled-in timestamp can equal it or be later but not earlier,
  // even if the second turns over in between.
  const auto before = static_cast<std::int64_t>(now_secs());
  TorrentStatusDto dto = build_status_dto(std::nullopt, r);
  EXPECT_EQ(dto.stat, 5);
  EXPECT_EQ(dto.stat_string, "Torrent in db");
  EXPECT_EQ(dto.download_speed, 0);
  EXPECT_EQ(dto.total_peers, 0);
  EXPECT_FALSE(dto.active_readers);
  EXPECT_EQ(dto.file_stats, kFiles);
  EXPECT_GE(dto.timestamp, before) << "a row without a timestamp reads as now";
  EXPECT_FALSE(dto.poster) << "an empty stored poster is left out";
  EXPECT_EQ(dto.category, "movies");
  EXPECT_EQ(dto.name, "Film");
}

TEST(BuildStatusDto, FieldRules) {
  // Held without metadata; the row has the owner's title and files.
  EngineTorrentStatus bare = engine_status(kHash);
  // stat_string is left empty here, so the expected "Torrent working" has to be derived from stat
  // 1. A string the engine does supply is passed through, as checked further down.
  bare.stat = 1;
  TorrentRecord r = row(kHash, "Film", 77);
  r.file_stats = kFiles;
  TorrentStatusDto dto = build_status_dto(bare, r);
  EXPECT_EQ(dto.title, "Film");
  EXPECT_EQ(dto.name, "Film");
  EXPECT_TRUE(dto.file_stats.empty()) << "the engine's empty list wins in the answer";
  EXPECT_EQ(dto.stat, 1);
  EXPECT_EQ(dto.stat_string, "Torrent working");
  EXPECT_EQ(dto.timestamp, 77);

  // Columns are the engine's counters followed by the two expected results. The first row has no
  // loaded or useful bytes, so 700 data bytes are taken ahead of 900 read bytes and cut to the
  // size of 500; preloaded is 0 and therefore takes that same 500.
  struct LoadCase {
    std::int64_t loaded, useful, data, read, size, preloaded;
    std::int64_t want_loaded, want_preloaded;
  };
  const LoadCase cases[] = {
      {0, 0, 700, 900, 500, 0, 500, 500},  // bytes_read_data, capped by the engine's size
      {0, 0, 0, 300, 0, 0, 300, 300},      // no size: no cap
      {40, 90, 0, 0, 500, 12, 40, 12},     // loaded_size first; preloaded kept
      {0, 0, 0, 0, 500, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EngineTorrentStatus e = engine_status(kHash);
    e.loaded_size = c.loaded;
    e.bytes_read_useful_data = c.useful;
    e.bytes_read_data = c.data;
    e.bytes_read = c.read;
    e.torrent_size = c.size;
    e.preloaded_bytes = c.preloaded;
    TorrentStatusDto d = build_status_dto(e, std::nullopt);
    // The data and read counters are printed on failure to tell which table row broke.
    EXPECT_EQ(d.loaded_size, c.want_loaded) << c.data << "/" << c.read;
    EXPECT_EQ(d.preloaded_bytes, c.want_preloaded);
  }

  // Zero readers come out as an absent value rather than 0; two readers come out as 2.
  EngineTorrentStatus e = engine_status(kHash);
  EXPECT_FALSE(build_status_dto(e, std::nullopt).active_readers);
  e.active_readers = 2;
  EXPECT_EQ(build_status_dto(e, std::nullopt).active_readers, 2u);
  e.name = "engine-name";
  e.title = "engine-title";
  e.stat_string = "Torrent getting info";
  // The row's title is empty, so it can't override the engine's title as "Film" did above. Its
  // name is set but loses to the engine's name.
  TorrentRecord named = row(kHash, "", 0);
  named.name = "stored-name";
  named.torrent_size = 900;
  {
    TorrentStatusDto d = build_status_dto(e, named);
    EXPECT_EQ(d.title, "engine-title");
    EXPECT_EQ(d.name, "engine-name");
    EXPECT_EQ(d.torrent_size, 900) << "the stored size when the engine has none";
    EXPECT_EQ(d.stat_string, "Torrent getting info");
  }
  // With no title or name on either side, both fall back to the hash, so neither is ever blank for
  // a client.
  TorrentStatusDto only_hash = build_status_dto(engine_status(kHash), std::nullopt);
  EXPECT_EQ(only_hash.title, kHash);
  EXPECT_EQ(only_hash.name, kHash);
}

// Covers both directions of precedence: the update beats the row for the title, while the engine
// beats the row for name, files and size once it has them.
TEST(MergeStoredRecord, PrecedenceOfUpdateStoredAndEngine) {
  TorrentRecord stored = row(kHash, "Owner title", 50);
  stored.name = "old name";
  stored.poster = "p.jpg";
  stored.category = "c";
  stored.data = "d";
  stored.file_stats = kFiles;
  stored.torrent_size = 123;

  EngineTorrentStatus e = engine_status(kHash);
  e.title = "engine title";
  e.name = "engine name";

  // An absent field and an empty one mean different things here. Category and data are never set
  // and keep the stored "c" and "d", whereas an empty poster wipes "p.jpg".
  TorrentMeta update;
  update.title = "";    // empty title: keeps the stored one
  update.poster = "";   // empty poster: clears it
  update.link = "";     // empty link, none stored: the hash
  TorrentRecord m = merge_stored_record(kHash, e, stored, update);
  EXPECT_EQ(m.title, "Owner title");
  EXPECT_EQ(m.name, "engine name") << "the engine's name beats the stored one";
  EXPECT_EQ(m.link, kHash);
  EXPECT_EQ(m.poster, "");
  EXPECT_EQ(m.category, "c") << "absent keeps";
  EXPECT_EQ(m.data, "d");
  EXPECT_EQ(m.file_stats, kFiles) << "the engine's empty list keeps the stored one";
  // The engine reports size 0 at this point, which counts as unknown and leaves the stored 123 in
  // place.
  EXPECT_EQ(m.torrent_size, 123);
  EXPECT_EQ(m.timestamp, 50);
  EXPECT_FALSE(m.torrent_blob);

  // Second merge against the same stored row: now the request carries a title and torrent bytes,
  // and the engine has files and a size, so each of these replaces the stored value.
  update.title = "Request title";
  update.torrent = Bytes{1, 2, 3};
  e.file_stats = {{1, "x.mkv", 5}};
  e.torrent_size = 5;
  m = merge_stored_record(kHash, e, stored, update);
  EXPECT_EQ(m.title, "Request title");
  EXPECT_EQ(m.file_stats, e.file_stats);
  EXPECT_EQ(m.torrent_size, 5);
  EXPECT_EQ(m.torrent_blob, (Bytes{1, 2, 3}));

  // No stored row: engine title, then engine name, then the hash.
  EngineTorrentStatus blank = engine_status(kHash);
  // Without a stored row to supply the timestamp, the engine's own value is used.
  blank.timestamp = 9;
  m = merge_stored_record(kHash, blank, std::nullopt, TorrentMeta{});
  EXPECT_EQ(m.title, kHash);
  EXPECT_EQ(m.name, kHash);
  EXPECT_EQ(m.link, kHash);
  EXPECT_EQ(m.timestamp, 9);
  blank.name = "n";
  EXPECT_EQ(merge_stored_record(kHash, blank, std::nullopt, TorrentMeta{}).title, "n");
}

// Values are milliseconds: absent or negative becomes 0, anything up to 90000 passes unchanged,
// and 200000 is cut to 90000.
TEST(StatusWait, ClampedToNinetySeconds) {
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 0}, {-5, 0}, {0, 0}, {1, 1}, {500, 500}, {90000, 90000}, {200000, 90000}};
  for (const auto& [in, want] : cases) EXPECT_EQ(status_wait_ms(in), want);
}

TEST(MergeStatusLists, MergesByHashAndOrdersNewestThenTitleDescending) {
  // Two stored rows share timestamp 10 so that the title has to break the tie; the third, at 5,
  // must come last.
  std::vector<TorrentRecord> stored = {row(kHash, "B", 10), row(kOther, "A", 10),
                                       row("cccccccccccccccccccccccccccccccccccccccc", "Z", 5)};
  EngineTorrentStatus live = engine_status(kHash);
  live.download_speed = 42;
  EngineTorrentStatus engine_only = engine_status("dddddddddddddddddddddddddddddddddddddddd");
  engine_only.timestamp = 20;
  engine_only.title = "E";
  // Timestamp 99 would put this entry first in the list if it were let through, so its absence is
  // easy to see.
  EngineTorrentStatus bogus = engine_status("not a hash");
  bogus.timestamp = 99;
  EngineTorrentStatus upper = engine_status("89ABCDEF0123456789ABCDEF0123456789ABCDEF");
  upper.download_speed = 7;

  // Four statuses and three rows give four entries: two hashes are on both sides, one is
  // engine-only, one is stored-only, and the bogus one is dropped. The order follows timestamps
  // 20, 10, 10, 5.
  auto list = merge_status_lists({live, engine_only, bogus, upper}, stored);
  ASSERT_EQ(list.size(), 4u) << "one entry per hash; a status without an info-hash is left out";
  EXPECT_EQ(list[0].title, "E");
  EXPECT_EQ(list[1].title, "B") << "equal timestamps: the later title first";
  EXPECT_EQ(list[1].download_speed, 42);
  EXPECT_EQ(list[2].title, "A");
  EXPECT_EQ(list[2].download_speed, 7) << "an upper-case engine hash merges with its row";
  EXPECT_EQ(list[3].title, "Z");
  EXPECT_EQ(list[3].stat, 5);
}

// ---- against the stand-in engine -------------------------------------------

std::string titled_status_json(const std::string& hash, const std::string& title, bool with_files,
                        std::uint64_t readers = 0) {
  // An empty file list is how these tests express that metadata has not arrived yet.
  std::string files = with_files
                          ? R"([{"id":1,"path":"a/movie.mkv","length":700},{"id":2,"path":"a/info.txt","length":10}])"
                          : "[]";
  // The name is always empty, so any name or title beyond the given one must come from the row or
  // a fallback. Text is pasted in unescaped; a title containing quotes would break the JSON.
  return R"({"hash":")" + hash + R"(","title":")" + title + R"(","name":"","stat":3,)" +
         R"("torrent_size":710,"active_readers":)" + std::to_string(readers) +
         R"(,"file_stats":)" + files + "}";
}

// Gives each test a fresh engine script, a temporary database and the context and operations built
// on them. The same context is reachable through ctx and through ops, which matters when a test
// wants to destroy it.
class StatusAndSync : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
    // taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "cv-status-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    auto opened = open_db(dir / "corvanta.sqlite", pool.get_executor());
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto started = rt.run(start_engine(pool.get_executor(), "{}"));
    ASSERT_TRUE(started.ok());
    ctx = std::make_shared<TorrentContext>(started.value(), opened.value(),
                                           std::make_shared<SharedKnownHashes>());
    auto o = std::make_shared<TorrentOps>();
    o->torrents = ctx;
    // The registry draws on the context's own permits, so prewarming here is bounded by the same
    // limit as the context.
    o->prewarm = std::make_shared<PrewarmRegistry>(rt.executor(), ctx->prewarm_permits);
    o->runtime = rt.executor();
    ops = o;
  }
  // Order matters: prewarms are cancelled first, both references to the context are dropped, the
  // pool is joined, and then the directory goes. ops may already be null, either because the test
  // reset it or because SetUp stopped at a failed assertion.
  void TearDown() override {
    if (ops) ops->prewarm->cancel_all();
    ops.reset();
    ctx.reset();
    pool.join();
    fs::remove_all(dir);
  }
  const Db& db() const { return ctx->db; }
  // Counts exact name matches in a copy of the log taken since the last reset, so results
  // accumulate over a test and later checks compare against running totals.
  int calls(const std::string& fn) const {
    auto log = fake::counters().call_log;
    return static_cast<int>(std::count(log.begin(), log.end(), fn));
  }
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but carries
  // on.
  void store(const TorrentRecord& r) { ASSERT_TRUE(upsert_torrent_record(db(), r).ok()); }

  // Members are destroyed in reverse order, so the runtime declared first outlives the pool, the
  // context and the operations that use its executor.
  corvanta::testing::Runtime rt{3};
  async::BlockingPool pool{16};
  fs::path dir;
  std::shared_ptr<TorrentContext> ctx;
  SharedOps ops;
};

TEST_F(StatusAndSync, TorrentStatusFromEngineOrRowWithoutReAdding) {
  // A reply holds a result code, an error text and a JSON body, and stays in force until replaced.
  // In these tests code 0 succeeds, 2 surfaces as 404 when no row can answer, 4 as 408 and 5 as
  // 500.
  fake::set_reply("get", {2, "torrent not held", std::nullopt});
  auto missing = rt.run(torrent_status(ops, kHash));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "Torrent not found");
  // Text that is no info-hash gets the same 404 as an unknown torrent.
  auto bad = rt.run(torrent_status(ops, "xyz"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().status, 404);

  // The engine still answers "not held", so from here on the row is what provides the status, with
  // stat 5.
  store(row(kHash, "Film", 33));
  // Upper-case hex and base32 name the same torrent.
  for (std::string text : {kHash, std::string("0123456789ABCDEF0123456789ABCDEF01234567"),
                           std::string("AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH")}) {
    auto got = rt.run(torrent_status(ops, text));
    ASSERT_TRUE(got.ok()) << text;
    EXPECT_EQ(got->hash, kHash);
    EXPECT_EQ(got->stat, 5);
  }
  EXPECT_EQ(calls("add"), 0) << "torrent_status never re-adds";

  fake::set_reply("get", {4, "engine is stopping", std::nullopt});
  auto stopping = rt.run(torrent_status(ops, kHash));
  ASSERT_FALSE(stopping.ok());
  EXPECT_EQ(stopping.error().status, 408) << "only not-held falls back to the row";

  // The engine's title is empty, so the stored "Film" fills it, while stat and files come from the
  // engine.
  fake::set_reply("get", {0, std::nullopt, titled_status_json(kHash, "", true)});
  auto live = rt.run(torrent_status(ops, kHash));
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->stat, 3);
  EXPECT_EQ(live->title, "Film");
  EXPECT_EQ(live->file_stats.size(), 2u);
}

TEST_F(StatusAndSync, GetStatusWhileMetadataIsMissingAndAfter) {
  TorrentRecord r = row(kHash, "Film", 33);
  r.category = "movies";
  store(r);

  fake::set_reply("get", {0, std::nullopt, titled_status_json(kHash, "", false)});
  auto before = rt.run(get_torrent_status(ops, kHash, 200000));
  ASSERT_TRUE(before.ok()) << before.error().message;
  EXPECT_EQ(before->title, "Film");
  EXPECT_EQ(before->name, "Film");
  EXPECT_TRUE(before->file_stats.empty());
  EXPECT_EQ(before->category, "movies");
  // Asking for the status also registers the hash among the known ones.
  EXPECT_TRUE(ctx->known_hashes->contains_link(kHash));
  // An engine without metadata must leave the row's file list as it was.
  EXPECT_TRUE(get_torrent_record(db(), kHash).value()->file_stats.empty());

  // Metadata is now there. This read should copy files and size into the row without touching the
  // title and category the user owns.
  fake::set_reply("get", {0, std::nullopt, titled_status_json(kHash, "", true, 1)});
  auto after = rt.run(get_torrent_status(ops, kHash, std::nullopt));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->file_stats.size(), 2u);
  EXPECT_EQ(after->active_readers, 1u);
  auto stored = get_torrent_record(db(), kHash).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->file_stats.size(), 2u) << "the lagging row takes the engine's files";
  EXPECT_EQ(stored->title, "Film");
  EXPECT_EQ(stored->category, "movies");
  EXPECT_EQ(stored->torrent_size, 710);
  EXPECT_EQ(calls("add"), 0);
}

// Unlike torrent_status, this path brings a stored torrent back into the engine, but a hash with
// no row is refused without an add.
TEST_F(StatusAndSync, GetStatusReAddsAStoredTorrentTheEngineDoesNotHold) {
  fake::set_reply("get", {2, "torrent not held", std::nullopt});
  auto missing = rt.run(get_torrent_status(ops, kHash, 0));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(calls("add"), 0);

  store(row(kHash, "Film", 33));
  fake::set_reply("add", {0, std::nullopt, titled_status_json(kHash, "", false)});
  auto got = rt.run(get_torrent_status(ops, kHash, 0));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(got->stat, 3);
  EXPECT_EQ(got->title, "Film");
  EXPECT_EQ(calls("add"), 1);

  // A failing add is reported as an error; the stored row does not stand in for the live status.
  fake::set_reply("add", {5, "boom", std::nullopt});
  auto failed = rt.run(get_torrent_status(ops, kHash, 0));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status, 500);
}

// A background writer that read the row before a user's change must not
// write it back: the status path reads the row, re-adds the torrent (held
// here inside the engine while the user renames it), then fills the file list.
TEST_F(StatusAndSync, BackgroundRowWriteKeepsAUserChangeMadeMeanwhile) {
  TorrentRecord r = row(kHash, "Old title", 33);
  r.data = "old data";
  store(r);
  fake::set_reply("get", {2, "torrent not held", std::nullopt});
  fake::set_reply("add", {0, std::nullopt, titled_status_json(kHash, "", true)});
  // The hold must be armed before the request starts, or the add could run through before the
  // rename.
  fake::hold_next("add", 1);
  auto pending = rt.start(get_torrent_status(ops, kHash, 0));
  // Once the add is inside the engine, the request has already read the old row, which is the
  // interleaving under test.
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return fake::held(c, "add") == 1; }));

  TorrentRecord user = r;
  user.title = "New title";
  user.data = "new data";
  user.category = "movies";
  // This write lands between the request's read and its later write. Writing the whole old row
  // back would restore "Old title" and "old data".
  store(user);
  fake::release_held("add");
  auto got = pending.get();
  ASSERT_TRUE(got.ok()) << got.error().message;

  auto stored = get_torrent_record(db(), kHash).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "New title");
  EXPECT_EQ(stored->data, "new data");
  EXPECT_EQ(stored->category, "movies");
  EXPECT_EQ(stored->file_stats.size(), 2u) << "the engine's file list still lands";
  EXPECT_EQ(stored->torrent_size, 710);

  // The facts write never creates a row and keeps stored bytes.
  TorrentRecord facts;
  facts.hash = kOther;
  facts.name = "x";
  ASSERT_TRUE(update_torrent_engine_facts(db(), facts).ok());
  EXPECT_FALSE(get_torrent_record(db(), kOther).value());
  // The row now holds 'a'. The facts write below offers 'b', which is ignored, although the name
  // from the same write is taken.
  ASSERT_TRUE(store_torrent_blob_once(db(), kHash, Bytes{'a'}).value());
  facts.hash = kHash;
  facts.torrent_blob = Bytes{'b'};
  ASSERT_TRUE(update_torrent_engine_facts(db(), facts).ok());
  EXPECT_EQ(load_torrent_blob(db(), kHash).value(), (Bytes{'a'}));
  EXPECT_EQ(get_torrent_record(db(), kHash).value()->name, "x");
}

TEST_F(StatusAndSync, ListMergesHeldAndStoredWithoutReAdding) {
  // Both rows share timestamp 10, so the descending title order puts "Stored only" ahead of
  // "Both".
  store(row(kHash, "Stored only", 10));
  store(row(kOther, "Both", 10));
  fake::set_reply("list", {0, std::nullopt,
                           "[" + titled_status_json(kOther, "", true) + "," +
                               titled_status_json("dddddddddddddddddddddddddddddddddddddddd", "Live", false) +
                               "]"});
  auto list = rt.run(list_torrent_statuses(ops));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 3u);
  // The engine-only torrent has no timestamp of its own: it reads as now.
  EXPECT_EQ((*list)[0].title, "Live");
  EXPECT_EQ((*list)[1].title, "Stored only");
  EXPECT_EQ((*list)[1].stat, 5);
  EXPECT_EQ((*list)[2].title, "Both");
  EXPECT_EQ((*list)[2].file_stats.size(), 2u);
  EXPECT_EQ(calls("add"), 0);
  EXPECT_EQ(calls("get"), 0);

  // A failing engine list fails the whole request; the stored rows are not returned as a partial
  // answer.
  fake::set_reply("list", {4, "engine is stopping", std::nullopt});
  auto failed = rt.run(list_torrent_statuses(ops));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status, 408);
}

TEST_F(StatusAndSync, CachedPeersGoToTheEngineOnlyWhenThereAreSome) {
  rt.run(connect_cached_peers(ctx, kHash));
  EXPECT_EQ(calls("connect"), 0) << "no cached peer, no engine call";
  ASSERT_TRUE(save_peers(db(), kHash, {{"127.0.0.1", 6881}}).ok());
  rt.run(connect_cached_peers(ctx, kHash));
  EXPECT_EQ(calls("connect"), 1);
  // The run completing is the check here: the call is made and its failure does not reach the
  // caller.
  fake::set_reply("connect", {2, "torrent not held", std::nullopt});
  rt.run(connect_cached_peers(ctx, kHash));  // the error is dropped
  EXPECT_EQ(calls("connect"), 2);
}

TEST_F(StatusAndSync, SyncNowSavesPeersAndTheTorrentDataOnce) {
  store(row(kHash, "Film", 1));
  // Torrent bytes live in two places, the info cache and the torrent's row, and both are checked
  // after each save.
  rt.run(save_torrent_blob(ctx, kHash, Bytes{}));
  EXPECT_FALSE(load_info_blob(db(), kHash).value()) << "empty data writes nothing";
  EXPECT_FALSE(load_torrent_blob(db(), kHash).value());

  fake::set_reply("peers", {0, std::nullopt,
                            R"([{"ip":"127.0.0.1","port":7001},{"ip":"127.0.0.2","port":7002}])"});
  fake::set_export(Bytes{'d', '1', 'e'});
  rt.run(sync_peer_cache_now(ctx, kHash));
  EXPECT_EQ(recent_peers(db(), kHash, 86400, 64).value().size(), 2u);
  EXPECT_EQ(load_info_blob(db(), kHash).value(), (Bytes{'d', '1', 'e'}));
  EXPECT_EQ(load_torrent_blob(db(), kHash).value(), (Bytes{'d', '1', 'e'}));
  EXPECT_EQ(calls("export"), 1);

  // Already cached: not exported again; the row keeps its first bytes.
  fake::set_export(Bytes{'d', '2', 'e'});
  rt.run(sync_peer_cache_now(ctx, kHash));
  EXPECT_EQ(calls("export"), 1);
  // A direct save replaces the info cache entry with the new bytes, while the row is written once
  // and stays at the first export.
  rt.run(save_torrent_blob(ctx, kHash, Bytes{'d', '3', 'e'}));
  EXPECT_EQ(load_torrent_blob(db(), kHash).value(), (Bytes{'d', '1', 'e'}));
  EXPECT_EQ(load_info_blob(db(), kHash).value(), (Bytes{'d', '3', 'e'}));
}

TEST_F(StatusAndSync, SyncNowDropsEngineErrors) {
  fake::set_reply("peers", {5, "boom", std::nullopt});
  fake::set_reply("export", {2, "torrent not held", std::nullopt});
  rt.run(sync_peer_cache_now(ctx, kHash));
  EXPECT_EQ(calls("export"), 1) << "a failed peer export does not stop the data export";
  EXPECT_FALSE(load_info_blob(db(), kHash).value());
}

TEST_F(StatusAndSync, PeerCacheTaskFillsTheStoredRowOnceMetadataArrives) {
  store(row(kHash, "Film", 1));
  // The one active reader rules out prewarming, and the differing engine title shows that the
  // row's own title survives the fill.
  fake::set_reply("get", {0, std::nullopt, titled_status_json(kHash, "engine title", true, 1)});
  fake::set_reply("peers", {0, std::nullopt, R"([{"ip":"127.0.0.1","port":7001}])"});
  fake::set_export(Bytes{'d', 'e'});
  rt.run(peer_cache_task(ctx, ops->prewarm, kHash, 10));

  auto stored = get_torrent_record(db(), kHash).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->file_stats.size(), 2u);
  EXPECT_EQ(stored->title, "Film");
  EXPECT_EQ(stored->torrent_size, 710);
  EXPECT_EQ(load_torrent_blob(db(), kHash).value(), (Bytes{'d', 'e'}));
  EXPECT_EQ(recent_peers(db(), kHash, 86400, 64).value().size(), 1u);
  EXPECT_EQ(ops->prewarm->entries(), 0u) << "an active reader means no prewarm";

  // Not stored: peers and data are cached, no row appears.
  rt.run(peer_cache_task(ctx, ops->prewarm, kOther, 10));
  EXPECT_FALSE(get_torrent_record(db(), kOther).value());
  EXPECT_EQ(load_info_blob(db(), kOther).value(), (Bytes{'d', 'e'}));
}

TEST_F(StatusAndSync, PeerCacheTaskWithoutMetadataOrEngineTouchesNothing) {
  store(row(kHash, "Film", 1));
  fake::set_export(Bytes{'d', 'e'});
  fake::set_reply("get", {0, std::nullopt, titled_status_json(kHash, "", false)});
  rt.run(peer_cache_task(ctx, ops->prewarm, kHash, 10));
  fake::set_reply("get", {5, "boom", std::nullopt});
  rt.run(peer_cache_task(ctx, ops->prewarm, kHash, 10));
  // The first task reads the status once, or again at the end of its 10 ms.
  const int reads = calls("get");
  EXPECT_GE(reads, 2);
  EXPECT_LE(reads, 3);
  EXPECT_EQ(calls("peers"), 0);
  EXPECT_EQ(calls("export"), 0);
  EXPECT_TRUE(get_torrent_record(db(), kHash).value()->file_stats.empty());

  // A stopping engine or a context that is gone: no engine call at all.
  fake::set_reply("get", {0, std::nullopt, titled_status_json(kHash, "", true)});
  WeakTorrentContext gone;
  {
    // A second context over the same engine and database dies at the end of this block, so the
    // weak reference expires while the engine itself keeps running.
    auto temp = std::make_shared<TorrentContext>(ctx->engine, ctx->db, ctx->known_hashes);
    gone = temp;
  }
  rt.run(peer_cache_task(gone, ops->prewarm, kHash, 10));
  rt.run(torrent_blob_task(gone, kHash));
  ctx->engine->stopping = true;
  rt.run(peer_cache_task(ctx, ops->prewarm, kHash, 10));
  rt.run(torrent_blob_task(ctx, kHash));
  // The flag sits on the engine handle the fixture still uses, so it is put back before teardown.
  ctx->engine->stopping = false;
  EXPECT_EQ(calls("get"), reads);
  EXPECT_EQ(calls("export"), 0);
}

TEST_F(StatusAndSync, SpawnedTasksHoldNoStrongReference) {
  store(row(kHash, "Film", 1));
  fake::set_reply("get", {0, std::nullopt, titled_status_json(kHash, "", true)});
  fake::set_export(Bytes{'d', 'e'});
  // Set before spawning, so the task's first engine call is certain to be caught inside.
  fake::hold(fake::Hold::calls, true);
  spawn_peer_cache_task(rt.executor(), ctx, ops->prewarm, kHash);
  ASSERT_TRUE(fake::wait_for([](const fake::Counters& c) { return c.calls_inside == 1; }));
  // While the task waits in the engine, only the fixture keeps the context,
  // and the database closes with it (the last connection removes its -shm).
  std::weak_ptr<TorrentContext> weak = ctx;
  const fs::path shm = dir / "corvanta.sqlite-shm";
  ASSERT_TRUE(fs::exists(shm));
  // ops owns a reference to the context too, so both have to go before the context can be
  // destroyed.
  ops.reset();
  ctx.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(fs::exists(shm)) << "the task waiting in the engine keeps the database open";
  // Let the waiting call out and see it leave before teardown, so it isn't still inside the engine
  // when the fixture goes away.
  fake::hold(fake::Hold::calls, false);
  ASSERT_TRUE(corvanta::testing::eventually([] { return fake::counters().calls_inside == 0; }));
}

}  // namespace
}  // namespace corvanta::http_torrents

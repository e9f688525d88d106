/*
 * Drives maintenance passes by hand against the fake engine and a database on disk, and checks
 * what a pass saves, limits and forgets. Most tests script the engine's torrent list, run a pass
 * with an invented time in milliseconds, then read the outcome from the fake's counters, the
 * database or the maps in TorrentContext. touch_torrent works on those same maps, so several tests
 * alternate passes and touches to see each undo the other's limit. The last two tests run the real
 * loop and check how it waits and stops.
 */
#include <utility>  // before Asio (g++ 12)

#include "maintenance/maintenance_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "async/blocking.hpp"
#include "async_harness.hpp"
#include "db/peer_cache.hpp"
#include "db/settings_store.hpp"
#include "db/torrent_rows.hpp"
#include "fake_engine/fake_engine.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "sample_hashes.hpp"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
namespace fe = corvanta::fake_engine;
using namespace std::chrono_literals;

using testing::kHash;
using testing::kOther;
using testing::count_of;

// The defaults describe an idle torrent whose metadata is known, so `{{kHash}}` is enough for the
// idle tests. Tests fill the fields by position: `{kHash, 0, 0, 1}` is one active reader.
struct Torrent {
  std::string hash;
  int active_peers = 0;
  int connected_seeders = 0;
  int active_readers = 0;
  bool with_files = true;
};

std::string list_json(const std::vector<Torrent>& torrents) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& t : torrents) {
    nlohmann::json one = {{"hash", t.hash},
                          {"name", "film"},
                          {"active_peers", t.active_peers},
                          {"connected_seeders", t.connected_seeders},
                          {"active_readers", t.active_readers}};
    // Without metadata the key is left out altogether, not sent as an empty array; that is how the
    // tests tell a pass that there is nothing to export yet.
    if (t.with_files) {
      one["file_stats"] = nlohmann::json::array({{{"id", 1}, {"path", "a/film.mkv"}, {"length", 700}}});
    }
    list.push_back(one);
  }
  return list.dump();
}

// Returns the limits the engine accepted for one hash, in the order they took effect. A list such
// as {15, 1000} therefore reads as a history: lowered to 15, then restored to 1000. A call still
// held at a gate is not in it.
std::vector<std::int32_t> limits_of(const std::string& hash) {
  std::vector<std::int32_t> out;
  for (const auto& [h, limit] : fe::counters().connection_limits) {
    if (h == hash) out.push_back(limit);
  }
  return out;
}

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fe::reset();
    // The process id and the test name keep test processes that run side by side out of each
    // other's database; remove_all then clears what an earlier run with the same name may have
    // left.
    dir = fs::temp_directory_path() /
          ("cv-maint-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    auto opened = open_db(dir / "corvanta.sqlite", pool.get_executor());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(*opened);
    auto started = rt.run(start_engine(pool.get_executor(), "{}"));
    ASSERT_TRUE(started);
    // The same set of known hashes goes to the context and the app state, and the app state and
    // the ops share one context. Passes go through `app` and touches through `ctx`, so both must
    // reach the same maps.
    auto known = std::make_shared<SharedKnownHashes>();
    ctx = std::make_shared<TorrentContext>(*started, *db, known);
    auto ops = std::make_shared<TorrentOps>();
    ops->torrents = ctx;
    ops->runtime = rt.executor();
    app = std::make_shared<AppState>(AppState{.config = {},
                                              .engine = *started,
                                              .db = *db,
                                              .known_hashes = known,
                                              .viewer_secret = {},
                                              .certificates = {},
                                              .listen_port = 0,
                                              .torrents = ctx,
                                              .media = {},
                                              .link_signing_key = {},
                                              .http = {},
                                              .ops = ops});
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT can leave the lowering call waiting at its gate;
    // letting it go first means no call stays stuck in the engine while the fixture is taken down.
    fe::release_held("connections");
    app.reset();
    ctx.reset();
    fs::remove_all(dir);
  }

  // The reply stays in force until the next list() call, so several passes in a row see the same
  // torrents.
  void list(const std::vector<Torrent>& torrents) { fe::set_reply("list", {0, {}, list_json(torrents)}); }
  // Runs one pass to its end before returning. The time is whatever the test hands in, so a test
  // crosses the idle threshold by adding to a number and never sleeps.
  void pass(std::uint64_t now) { rt.run(run_maintenance_pass(app, now)); }
  void store_row(const std::string& hash) {
    TorrentRecord row;
    row.hash = hash;
    row.title = "Film";
    ASSERT_TRUE(upsert_torrent_record(*db, row));
  }
  // An empty result means the hash has no stamp at all, which is how the tests see that a torrent
  // was pruned or never recorded.
  std::optional<std::uint64_t> last_use(const std::string& hash) {
    std::lock_guard lock(*ctx->last_use_mu);
    auto it = ctx->last_use_ms->find(hash);
    if (it == ctx->last_use_ms->end()) return std::nullopt;
    return it->second;
  }
  // The idle set and the full-limit set are both guarded by full_limit_mu; last_use_mu covers only
  // the stamps.
  bool idle_limited(const std::string& hash) {
    std::lock_guard lock(*ctx->full_limit_mu);
    return ctx->idle_limited_hashes->count(hash) > 0;
  }
  bool full_limit(const std::string& hash) {
    std::lock_guard lock(*ctx->full_limit_mu);
    return ctx->full_limit_hashes->count(hash) > 0;
  }

  // Members are destroyed in reverse order, so the pool and the runtime, declared first, outlive
  // the database, the context and the app state that were given their executors.
  async::BlockingPool pool{8};
  testing::Runtime rt{2};
  fs::path dir;
  std::optional<Db> db;
  std::shared_ptr<TorrentContext> ctx;
  SharedAppState app;
};

TEST_F(MaintenanceTest, PeersAreSavedOnlyForTorrentsWithPeersOrSeeders) {
  fe::set_reply("peers", {0, {}, R"([{"ip":"127.0.0.1","port":6881}])"});
  struct Case {
    std::string hash;
    int active_peers, connected_seeders;
    bool saved;
  } cases[] = {{kHash, 0, 0, false},
               {kOther, 1, 0, true},
               {"00000000000000000000000000000000000000aa", 0, 1, true}};
  // The call log keeps growing over the whole test, so the expected count is a running total: 0
  // after the first case, 1 after the second, 2 after the third.
  int exports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    list({{c.hash, c.active_peers, c.connected_seeders}});
    pass(1000);
    if (c.saved) ++exports;
    EXPECT_EQ(count_of(fe::counters().call_log, "peers"), exports);
    auto peers = recent_peers(*db, c.hash, kPeerMaxAgeSecs, 64);
    ASSERT_TRUE(peers);
    ASSERT_EQ(peers->size(), c.saved ? 1u : 0u);
    if (c.saved) {
      EXPECT_EQ((*peers)[0].port, 6881);
    }
  }
}

TEST_F(MaintenanceTest, TorrentDataIsExportedAndStoredOnceAndOnlyWithMetadata) {
  store_row(kHash);
  fe::set_export(std::vector<std::uint8_t>{'d', '4', ':', 'i', 'n', 'f', 'o', 'd', 'e', 'e'});

  // No metadata yet: nothing is exported, the row still lacks its bytes.
  list({{kHash, 0, 0, 0, false}});
  pass(1000);
  EXPECT_EQ(count_of(fe::counters().call_log, "export"), 0);
  EXPECT_TRUE(torrent_blob_missing(*db, kHash));

  list({{kHash}});
  pass(2000);
  EXPECT_EQ(count_of(fe::counters().call_log, "export"), 1);
  EXPECT_FALSE(torrent_blob_missing(*db, kHash));
  auto blob = load_torrent_blob(*db, kHash);
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ((*blob)->size(), 10u);

  // Stored: later passes only ask the database.
  pass(3000);
  // The log still shows one export after four passes, because the row has had its bytes since the
  // second.
  pass(4000);
  EXPECT_EQ(count_of(fe::counters().call_log, "export"), 1);

  // A torrent without a stored row is never exported.
  list({{kOther}});
  // The listing for kOther has files, so the missing row is the one thing that can keep the export
  // from happening.
  pass(5000);
  EXPECT_EQ(count_of(fe::counters().call_log, "export"), 1);
}

TEST_F(MaintenanceTest, IdleTorrentIsLoweredOnceAfterTheThresholdAndTouchRestores) {
  // 1500 lies above the highest limit that is applied, so a restored limit shows up as 1000 and
  // proves the clamp.
  auto patched = save_settings(*db, nlohmann::json{{"ConnectionsLimit", 1500}});
  ASSERT_TRUE(patched) << patched.error();
  list({{kHash}});
  const std::uint64_t t0 = 5'000'000;
  pass(t0);  // first sight stamps the pass time
  EXPECT_EQ(last_use(kHash), t0);
  // The idle time must exceed 90000 ms. At t0 + 90000 the difference is exactly the threshold and
  // nothing happens; one millisecond later the limit drops to 15.
  pass(t0 + 90000);
  EXPECT_TRUE(limits_of(kHash).empty());
  EXPECT_FALSE(idle_limited(kHash));

  pass(t0 + 90001);
  EXPECT_EQ(limits_of(kHash), std::vector<std::int32_t>{15});
  EXPECT_TRUE(idle_limited(kHash));
  pass(t0 + 200000);
  pass(t0 + 900000);
  EXPECT_EQ(limits_of(kHash), std::vector<std::int32_t>{15});

  // The next read restores the owner's limit, clamped, once.
  rt.run(http_torrents::touch_torrent(ctx, kHash));
  EXPECT_EQ(limits_of(kHash), (std::vector<std::int32_t>{15, 1000}));
  EXPECT_FALSE(idle_limited(kHash));
  EXPECT_TRUE(full_limit(kHash));
  rt.run(http_torrents::touch_torrent(ctx, kHash));
  EXPECT_EQ(limits_of(kHash).size(), 2u);

  // Idle again, then a pass that sees a reader restores it too.
  const std::uint64_t stamped = *last_use(kHash);
  // touch_torrent takes no time argument, so the next threshold is measured from the stamp the map
  // holds now, not from t0.
  pass(stamped + 90001);
  EXPECT_EQ(limits_of(kHash), (std::vector<std::int32_t>{15, 1000, 15}));
  list({{kHash, 0, 0, 1}});
  pass(stamped + 90002);
  EXPECT_EQ(limits_of(kHash), (std::vector<std::int32_t>{15, 1000, 15, 1000}));
  EXPECT_FALSE(idle_limited(kHash));
}

TEST_F(MaintenanceTest, LastUseInTheFutureCountsAsJustUsed) {
  list({{kHash}});
  {
    // The stamp is 10,000,000 and the pass runs at 1000. A plain unsigned subtraction would wrap
    // to a huge idle time and lower the limit at once. The inner scope drops the mutex before the
    // pass uses the map.
    std::lock_guard lock(*ctx->last_use_mu);
    (*ctx->last_use_ms)[kHash] = 10'000'000;
  }
  pass(1000);
  EXPECT_TRUE(limits_of(kHash).empty());
}

TEST_F(MaintenanceTest, ReadDuringTheLoweringKeepsTheOwnerLimit) {
  list({{kHash}});
  pass(1000);
  fe::hold_next("connections", 1);
  auto lowering = rt.start(run_maintenance_pass(app, 1000 + 90001));
  // Wait for the lowering's own call at the gate: any call inside the engine
  // (the pass's listing) is not yet the lower limit on its way.
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return fe::held(c, "connections") == 1; }));
  // The hash is marked as lowered before the engine has answered. Without that early mark the
  // reader below would have no sign that a lower limit is coming.
  ASSERT_TRUE(idle_limited(kHash));
  // A reader arrives while the lower limit is still on its way to the engine;
  // the gate caught its one call already, so the reader's own one passes.
  auto touch = rt.start(http_torrents::touch_torrent(ctx, kHash));
  ASSERT_EQ(touch.wait_for(10s), std::future_status::ready);
  touch.get();
  // No settings were saved in this test, so the owner's limit is the default of 100. The held call
  // has not taken effect and is missing from the list.
  EXPECT_EQ(limits_of(kHash), std::vector<std::int32_t>{100});
  fe::release_held("connections");
  ASSERT_EQ(lowering.wait_for(10s), std::future_status::ready);
  lowering.get();
  // The engine took the lower limit last, so the owner's is sent again.
  EXPECT_EQ(limits_of(kHash), (std::vector<std::int32_t>{100, 15, 100}));
  EXPECT_FALSE(idle_limited(kHash));
  EXPECT_TRUE(full_limit(kHash));
}

TEST_F(MaintenanceTest, RemovedTorrentsArePrunedAndInvalidHashesSkipped) {
  list({{kHash}, {kOther}});
  pass(1000);
  pass(1000 + 90001);  // both lowered
  rt.run(http_torrents::touch_torrent(ctx, kOther));
  pass(1000 + 90002);
  // These checks make sure there is something to prune: two stamps, one hash in the idle set and
  // the other in the full-limit set. Without them the checks after the next pass could succeed on
  // empty maps.
  ASSERT_TRUE(last_use(kHash) && last_use(kOther));
  ASSERT_TRUE(idle_limited(kHash));
  ASSERT_TRUE(full_limit(kOther));

  list({{"not-a-hash"}});
  pass(1000 + 90003);
  EXPECT_FALSE(last_use(kHash) || last_use(kOther));
  EXPECT_FALSE(idle_limited(kHash) || idle_limited(kOther));
  EXPECT_FALSE(full_limit(kHash) || full_limit(kOther));
  // Taken only after the last last_use() call, which locks the same mutex. The empty map also
  // shows that the invalid hash got no stamp of its own.
  std::lock_guard lock(*ctx->last_use_mu);
  EXPECT_TRUE(ctx->last_use_ms->empty());
}

TEST_F(MaintenanceTest, FailedListingSkipsThePass) {
  list({{kHash}});
  pass(1000);
  fe::set_reply("list", {5, std::string("boom"), {}});
  // By the clock kHash would be due for lowering now. A failed listing must not be read as an
  // empty one either, since that would drop the stamp.
  pass(1000 + 90001);
  EXPECT_TRUE(limits_of(kHash).empty());
  EXPECT_EQ(last_use(kHash), 1000u);  // not pruned either
}

TEST_F(MaintenanceTest, LoopRunsPassesAndStopsInTheMiddleOfItsWait) {
  list({{kHash}});
  MaintenanceOptions fast;
  fast.period = 20ms;
  fast.clock = [] { return std::uint64_t{42}; };
  auto handle = spawn_maintenance_loop(app, fast);
  ASSERT_TRUE(handle.stop && handle.task);
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return count_of(c.call_log, "list") >= 2; }));
  // The stamp equals the fixed clock value, so the loop takes its time from the options it was
  // given.
  EXPECT_EQ(last_use(kHash), 42u);
  rt.run(stop_maintenance(handle));
  EXPECT_TRUE(handle.task.finished());
  const int lists = count_of(fe::counters().call_log, "list");
  // A loop with the default period is still waiting for its first pass.
  auto slow = spawn_maintenance_loop(app);
  // Started, not run, so that a stop which never finishes fails after ten seconds instead of
  // hanging the test.
  auto stopping = rt.start(stop_maintenance(slow));
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(slow.task.finished());
  EXPECT_EQ(count_of(fe::counters().call_log, "list"), lists);
}

TEST_F(MaintenanceTest, StopValueAloneEndsTheLoop) {
  auto handle = spawn_maintenance_loop(app);
  handle.stop->send(false);  // a change to false keeps it waiting
  handle.stop->send(true);
  ASSERT_TRUE(testing::eventually([&] { return handle.task.finished(); }));
  // No listing was made: the loop waits a full period before its first pass, and the stop ended
  // that wait.
  EXPECT_EQ(count_of(fe::counters().call_log, "list"), 0);
}

}  // namespace
}  // namespace corvanta

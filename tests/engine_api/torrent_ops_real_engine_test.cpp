// The torrent operations over the real engine and loopback seeders: adding
// by magnet, info-hash and .torrent URL, re-adding stored torrents after an
// engine restart, status and list assembly, and the prewarm bounds.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_state/app_state.hpp"
#include "app_state/prewarm.hpp"
#include "async/blocking.hpp"
#include "bridge/async_harness.hpp"
#include "db/db.hpp"
#include "db/peer_cache.hpp"
#include "db/torrent_rows.hpp"
#include "engine_api/api_engine.hpp"
#include "engine_api/api_seeder.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/engine_ops.hpp"
#include "ffi/engine_stream.hpp"
#include "http_torrents/link_resolve.hpp"
#include "http_torrents/status_assembly.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "http/router_test_support.hpp"
#include "http_stream/stream_routes.hpp"
#include "support/canned_http_server.hpp"

namespace corvanta::http_torrents {
namespace {

namespace api = cv::engine_api::test;
using namespace std::chrono_literals;

constexpr int kPiece = 64 << 10;
constexpr std::int64_t kFileSize = 3 * kPiece + 777;

// Waits on a condition; every wait of this file ends within 30 s.
template <class Cond>
bool within(Cond cond, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A loopback HTTP server with one .torrent file.
struct OneFileHttp : cv::test_support::CannedHttpServer {
  explicit OneFileHttp(std::string body)
      : CannedHttpServer({{"/show.torrent",
                           {"200 OK", "Content-Type: application/x-bittorrent\r\n", std::move(body)}}}) {}
  std::string url() const { return CannedHttpServer::url("/show.torrent"); }
};

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class OpsRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(dir.path / "corvanta.sqlite", pool.get_executor());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(*opened);
    start_new_engine();
    state = make_state({});
    ASSERT_TRUE(state);
  }
  void TearDown() override {
    if (state) state->ops->prewarm->cancel_all();
    state.reset();
    if (engine) rt.run(shutdown_engine(engine));
    engine.reset();
    pool.join();
  }

  // A fresh engine in a data folder of its own, over the same database.
  void start_new_engine() {
    const auto data = dir.path / ("data-" + std::to_string(engines_started++));
    auto started = rt.run(start_engine(pool.get_executor(), api::loopback_config(data.string())));
    ASSERT_TRUE(started.ok()) << started.error().message;
    engine = std::move(started).value();
  }
  SharedAppState make_state(TrustedOrigins trusted) {
    ServerConfig config;
    config.data_dir = dir.path;
    auto made = new_app_state(AppStateInputs{.config = config,
                                             .db = *db,
                                             .engine = engine,
                                             .viewer_secret = "viewer",
                                             .certificates = nullptr,
                                             .lookup = nullptr,
                                             .runtime = rt.executor(),
                                             .trusted_origins = std::move(trusted)});
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
  const SharedOps& ops() const { return state->ops; }

  std::optional<TorrentRecord> record(const std::string& hash) {
    auto r = get_torrent_record(*db, hash);
    return r ? *r : std::nullopt;
  }
  bool held(const std::string& hash) { return rt.run(get_engine_torrent(engine, hash, 0)).ok(); }

  // The torrent's status once the engine has its metadata.
  TorrentStatusDto working_status(const std::string& hash) {
    auto got = rt.run(get_torrent_status(ops(), hash, 20000));
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : TorrentStatusDto{};
  }

  // The first bytes of file 1 stream as the seeder has them.
  void expect_streams(const api::ApiSeeder& seeder) {
    auto opened = rt.run(open_engine_stream(engine, seeder.hash(), 1, 0, false, 20000));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto chunk = rt.run(read_engine_stream(*opened, 0, 4096));
    ASSERT_TRUE(chunk.ok()) << chunk.error().message;
    ASSERT_FALSE(chunk->empty());
    const std::string got(chunk->begin(), chunk->end());
    EXPECT_TRUE(got == seeder.file_bytes(0).substr(0, got.size()))
        << "the streamed bytes differ from the seeded file";
  }

  void expect_files_of(const api::ApiSeeder& seeder, const std::vector<TorrentFileStat>& files) {
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].id, 1);
    EXPECT_EQ(files[0].path, seeder.name() + "/episode.mkv");
    EXPECT_EQ(files[0].length, kFileSize);
  }

  api::TempDir dir;
  corvanta::testing::Runtime rt{2};
  async::BlockingPool pool{8};
  std::optional<Db> db;
  SharedEngine engine;
  SharedAppState state;
  int engines_started = 0;
};

api::ApiSeeder make_seeder() { return api::ApiSeeder({{"episode.mkv", kFileSize}}, kPiece); }

TEST_F(OpsRealEngine, MagnetWithPeerAndInfoHashWithCachedPeerBecomeStoredWorkingTorrents) {
  struct Case {
    const char* what;
    bool magnet;  // else the bare hash (upper case) with the seeder in the peer cache
  } cases[] = {{"magnet with x.pe", true}, {"info-hash with cached peer", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto seeder = make_seeder();
    std::string link = seeder.magnet();
    if (!c.magnet) {
      link = upper(seeder.hash());
      ASSERT_TRUE(save_peers(*db, seeder.hash(), {{"127.0.0.1", static_cast<std::uint16_t>(seeder.port())}}));
    }
    auto added = rt.run(add_torrent_status(ops(), link, std::string("Film ") + c.what, "poster.jpg", {}, {}, true));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->hash, seeder.hash());
    EXPECT_TRUE(held(seeder.hash()));
    EXPECT_TRUE(known_hash_contains(*state, seeder.hash()));

    auto stored = record(seeder.hash());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->title, std::string("Film ") + c.what);
    if (c.magnet) {
      EXPECT_EQ(stored->link, link);
    }

    auto status = working_status(seeder.hash());
    EXPECT_EQ(status.stat_string, kStatWorkingText);
    EXPECT_EQ(status.title, std::string("Film ") + c.what);
    EXPECT_EQ(status.poster, "poster.jpg");
    EXPECT_EQ(status.torrent_size, kFileSize);
    expect_files_of(seeder, status.file_stats);
    expect_streams(seeder);

    // The background sync fills the stored row and its .torrent bytes.
    EXPECT_TRUE(within([&] {
      auto r = record(seeder.hash());
      auto blob = load_torrent_blob(*db, seeder.hash());
      return r && !r->file_stats.empty() && blob && *blob;
    }));
  }
}

TEST_F(OpsRealEngine, TorrentUrlFromLoopbackIsBlockedUnlessItsOriginIsTrusted) {
  auto seeder = make_seeder();
  OneFileHttp server(seeder.torrent_bytes());

  auto refused = rt.run(add_torrent_status(ops(), server.url(), "Film", {}, {}, {}, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "SSRF blocked: target IP 127.0.0.1 is not allowed");
  EXPECT_EQ(server.requests(), 0);
  EXPECT_FALSE(held(seeder.hash()));
  EXPECT_FALSE(record(seeder.hash()));

  const std::uint16_t port = server.port();
  state = make_state([port](std::string_view) {
    return std::vector<net_guard::UrlOrigin>{{"http", "127.0.0.1", port}};
  });
  ASSERT_TRUE(state);
  // Peers cached beforehand are handed to the engine, so the torrent streams.
  ASSERT_TRUE(save_peers(*db, seeder.hash(), {{"127.0.0.1", static_cast<std::uint16_t>(seeder.port())}}));
  auto added = rt.run(add_torrent_status(ops(), server.url(), "Film", {}, {}, {}, true));
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(added->hash, seeder.hash());
  EXPECT_EQ(added->stat_string, kStatWorkingText);  // the .torrent carries the metadata
  expect_files_of(seeder, added->file_stats);

  auto stored = record(seeder.hash());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->link, "magnet:?xt=urn:btih:" + seeder.hash());
  auto blob = load_torrent_blob(*db, seeder.hash());
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ(std::string(blob->value().begin(), blob->value().end()), seeder.torrent_bytes());
  expect_streams(seeder);
}

TEST_F(OpsRealEngine, StoredTorrentsComeBackAfterAnEngineRestartFromTheirBlobOrTheirLink) {
  auto kept = make_seeder();     // added by magnet: its .torrent bytes get stored
  auto corrupt = make_seeder();  // stored by hand with bytes no engine takes
  auto added = rt.run(add_torrent_status(ops(), kept.magnet(), "Kept", {}, {}, {}, true));
  ASSERT_TRUE(added) << added.error().message;
  ASSERT_TRUE(within([&] {
    auto blob = load_torrent_blob(*db, kept.hash());
    return blob && *blob;
  }));
  TorrentRecord row;
  row.hash = corrupt.hash();
  row.title = "Corrupt";
  row.link = corrupt.magnet();
  row.torrent_blob = Bytes{'d', '4', ':', 'j', 'u', 'n', 'k'};
  row.timestamp = 1000;
  ASSERT_TRUE(upsert_torrent_record(*db, row));
  ASSERT_TRUE(load_torrent_blob(*db, corrupt.hash()).value());

  // A new engine on the same library, holding nothing.
  state.reset();
  EXPECT_TRUE(rt.run(shutdown_engine(engine))) << "background tasks kept the engine busy";
  start_new_engine();
  state = make_state({});
  ASSERT_TRUE(state);
  EXPECT_TRUE(known_hash_contains(*state, kept.hash()));
  EXPECT_TRUE(known_hash_contains(*state, corrupt.hash()));
  EXPECT_FALSE(held(kept.hash()));

  // The blob gives the metadata at once: the add itself answers with files.
  auto kept_row = record(kept.hash());
  ASSERT_TRUE(kept_row);
  auto again = rt.run(ensure_torrent_held(ops(), *kept_row, 0));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->hash, kept.hash());
  expect_files_of(kept, again->file_stats);

  // The corrupt blob falls back to the stored magnet, whose peer serves it.
  auto resolved = rt.run(resolve_stream_link(ops(), upper(corrupt.hash())));
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(*resolved, corrupt.hash());
  auto status = working_status(corrupt.hash());
  EXPECT_EQ(status.stat_string, kStatWorkingText);
  EXPECT_EQ(status.title, "Corrupt");
  expect_files_of(corrupt, status.file_stats);
  expect_streams(corrupt);
}

TEST_F(OpsRealEngine, StatusAnswersWithWhatIsKnownWhileMetadataIsMissingAndFullyAfter) {
  auto seeder = make_seeder();  // nobody tells the engine about it at first
  {
    // A long metadata wait ends as soon as the request's flag is raised.
    api::ApiSeeder lonely({{"lonely.mkv", kPiece}}, kPiece);
    ASSERT_TRUE(rt.run(add_engine_link(engine, lonely.hash(), "")).ok());
    auto flag = new_cancel_flag();
    auto waiting = rt.start(get_torrent_status(ops(), lonely.hash(), 90000, flag));
    ASSERT_TRUE(within([&] { return engine->in_flight.load() >= 1; }));
    flag->raise();
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    auto cancelled = waiting.get();
    ASSERT_TRUE(cancelled) << cancelled.error().message;
    EXPECT_EQ(cancelled->hash, lonely.hash());
    EXPECT_TRUE(cancelled->file_stats.empty());
  }
  auto added = rt.run(add_torrent_status(ops(), seeder.hash(), "Waiting", "p.jpg", "movie", {}, true));
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(added->file_stats.empty());

  struct Probe {
    const char* what;
    std::function<Result<TorrentStatusDto, ApiError>()> ask;
  } probes[] = {
      {"torrent_status", [&] { return rt.run(torrent_status(ops(), seeder.hash())); }},
      {"get_torrent_status with a short wait", [&] { return rt.run(get_torrent_status(ops(), seeder.hash(), 200)); }},
  };
  for (const auto& p : probes) {
    SCOPED_TRACE(p.what);
    auto got = p.ask();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->hash, seeder.hash());
    EXPECT_EQ(got->stat, 1);
    EXPECT_EQ(got->stat_string, "Torrent getting info");
    EXPECT_EQ(got->title, "Waiting");
    EXPECT_EQ(got->poster, "p.jpg");
    EXPECT_EQ(got->category, "movie");
    EXPECT_TRUE(got->file_stats.empty());
  }
  const std::string peers = R"([{"ip":"127.0.0.1","port":)" + std::to_string(seeder.port()) + "}]";
  ASSERT_TRUE(rt.run(connect_engine_peers(engine, seeder.hash(), peers)).ok());
  auto status = working_status(seeder.hash());
  EXPECT_EQ(status.stat, 3);
  EXPECT_EQ(status.stat_string, kStatWorkingText);
  EXPECT_EQ(status.title, "Waiting");
  EXPECT_EQ(status.name, seeder.name());
  expect_files_of(seeder, status.file_stats);
  auto stored = record(seeder.hash());
  ASSERT_TRUE(stored);
  expect_files_of(seeder, stored->file_stats);
}

TEST_F(OpsRealEngine, ListMergesHeldAndStoredTorrentsNewestFirstThenTitleDescending) {
  auto engine_only = make_seeder();
  auto both = make_seeder();
  ASSERT_TRUE(rt.run(add_torrent_status(ops(), engine_only.magnet())));
  ASSERT_TRUE(rt.run(add_torrent_status(ops(), both.magnet(), "Both", {}, {}, {}, true)));

  struct Stored {
    std::string hash;
    std::string title;
    std::int64_t timestamp;
  } stored_only[] = {
      {"1111111111111111111111111111111111111111", "a-future", 4102444800},
      {"2222222222222222222222222222222222222222", "b-future", 4102444800},
      {"3333333333333333333333333333333333333333", "old", 1},
  };
  for (const auto& s : stored_only) {
    TorrentRecord row;
    row.hash = s.hash;
    row.title = s.title;
    row.link = "magnet:?xt=urn:btih:" + s.hash;
    row.timestamp = s.timestamp;
    ASSERT_TRUE(upsert_torrent_record(*db, row));
  }

  auto listed = rt.run(list_torrent_statuses(ops()));
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 5u);
  const auto& l = *listed;
  EXPECT_EQ(l[0].hash, stored_only[1].hash);  // equal timestamps: title descending
  EXPECT_EQ(l[1].hash, stored_only[0].hash);
  EXPECT_EQ(l[4].hash, stored_only[2].hash);
  for (std::size_t i = 0; i + 1 < l.size(); ++i) {
    EXPECT_TRUE(l[i].timestamp > l[i + 1].timestamp ||
                (l[i].timestamp == l[i + 1].timestamp && l[i].title >= l[i + 1].title))
        << "out of order at " << i;
  }
  for (const auto& s : stored_only) {
    auto it = std::find_if(l.begin(), l.end(), [&](const auto& d) { return d.hash == s.hash; });
    ASSERT_NE(it, l.end());
    EXPECT_EQ(it->stat, kStatInDb);
    EXPECT_EQ(it->stat_string, kStatInDbText);
    EXPECT_FALSE(held(s.hash)) << "a listed stored torrent was added to the engine";
  }
  auto merged = std::find_if(l.begin(), l.end(), [&](const auto& d) { return d.hash == both.hash(); });
  ASSERT_NE(merged, l.end());
  EXPECT_EQ(merged->title, "Both");
  EXPECT_NE(merged->stat, kStatInDb);
  auto live = std::find_if(l.begin(), l.end(), [&](const auto& d) { return d.hash == engine_only.hash(); });
  ASSERT_NE(live, l.end());
  EXPECT_NE(live->stat, kStatInDb);
}

// Awaited by a failed add's undo: marks that it came, then waits for the
// gate's one permit, which the test holds until it lets the undo go on.
boost::asio::awaitable<void> wait_at_gate(std::shared_ptr<async::Semaphore> gate,
                                          std::shared_ptr<std::atomic<bool>> came) {
  came->store(true);
  auto permit = co_await gate->acquire();
  (void)permit;
}

TEST_F(OpsRealEngine, StreamStartedWhileAFailedSavedAddUndoesItselfIsServedWhole) {
  auto seeder = make_seeder();
  // The seeder is known from before, so a bare hash finds it too.
  ASSERT_TRUE(save_peers(*db, seeder.hash(), {{"127.0.0.1", static_cast<std::uint16_t>(seeder.port())}}));
  {
    // Every write of the torrents table fails as on a full disk.
    auto lock = db->db_lock();
    ASSERT_TRUE(lock) << lock.error();
    ASSERT_TRUE(lock->conn().exec_batch(
        "CREATE TRIGGER full_insert BEFORE INSERT ON torrents BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
        "CREATE TRIGGER full_update BEFORE UPDATE ON torrents BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  }
  auto gate = async::Semaphore::create(1);
  auto let_go = gate->try_acquire();
  ASSERT_TRUE(let_go);
  auto undoing = std::make_shared<std::atomic<bool>>(false);
  state->torrents->before_undo = [gate, undoing] { return wait_at_gate(gate, undoing); };
  auto routes = http_stream::stream_routes(state);

  // The add has put the torrent into the engine and cannot store its row.
  auto add = rt.start(add_torrent_status(ops(), seeder.magnet(), "Film", {}, {}, {}, true));
  ASSERT_TRUE(within([&] { return undoing->load(); }));
  ASSERT_TRUE(held(seeder.hash()));

  // A player starts the same torrent now. Either it waits for the add to
  // settle, or it has its answer and a first chunk before the undo runs.
  auto play = rt.start(routes.dispatch(router_test::make_request("GET", "/play/" + seeder.hash() + "/1")));
  auto add_lock = state->torrents->add_locks->lock_for(seeder.hash());
  ASSERT_TRUE(within([&] {
    return add_lock->waiting() > 0 || play.wait_for(0s) == std::future_status::ready;
  }));
  std::optional<mux::Response> early;
  std::string body;
  mux::CancelSignal gone;
  if (play.wait_for(0s) == std::future_status::ready) {
    early.emplace(play.get());
    ASSERT_EQ(early->status, 200u) << early->body.bytes;
    ASSERT_TRUE(early->body.producer);
    auto first = rt.run(early->body.producer->next(gone));
    ASSERT_TRUE(first) << first.error();
    body += *first;
  }

  let_go->release();
  auto failed = add.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_NE(failed.error().message.find("database or disk is full"), std::string::npos) << failed.error().message;
  EXPECT_FALSE(record(seeder.hash()));

  mux::Response resp = early ? std::move(*early) : play.get();
  ASSERT_EQ(resp.status, 200u) << resp.body.bytes;
  ASSERT_TRUE(resp.body.producer);
  for (int chunks = 0; chunks < 1000; ++chunks) {
    auto chunk = rt.run(resp.body.producer->next(gone));
    ASSERT_TRUE(chunk) << "the stream was cut after " << body.size() << " bytes: " << chunk.error();
    if (chunk->empty()) break;
    body += *chunk;
  }
  EXPECT_EQ(body.size(), static_cast<std::size_t>(kFileSize));
  EXPECT_TRUE(body == seeder.file_bytes(0)) << "the streamed bytes differ from the seeded file";
}

TEST_F(OpsRealEngine, PrewarmRunsThreeJobsAtMostRefusesWithinTheWindowAndCancelsByHash) {
  // Torrents with metadata and no reachable peer: each job's first-byte
  // read waits until it is stopped.
  std::vector<std::unique_ptr<api::ApiSeeder>> lonely;
  for (int i = 0; i < 4; ++i) {
    lonely.push_back(std::make_unique<api::ApiSeeder>(std::vector<api::SeedFile>{{"episode.mkv", kFileSize}}, kPiece));
    std::vector<std::uint8_t> bytes(lonely.back()->torrent_bytes().begin(), lonely.back()->torrent_bytes().end());
    ASSERT_TRUE(rt.run(add_engine_torrent_file(engine, std::move(bytes), "")).ok());
  }
  auto hash = [&](int i) { return lonely[static_cast<std::size_t>(i)]->hash(); };
  const auto& permits = state->torrents->prewarm_permits;
  PrewarmTimings slow{30s, 30s, 30s};
  PrewarmRegistry registry(rt.executor(), permits, slow);
  ASSERT_EQ(permits->available(), kPrewarmPermits);

  // Within the window a second start of the same file does nothing.
  registry.start(engine, hash(0), 1, kPrewarmWindowStream);
  EXPECT_EQ(registry.entries(), 1u);
  EXPECT_EQ(permits->available(), kPrewarmPermits - 1);
  registry.start(engine, hash(0), 1, kPrewarmWindowStream);
  EXPECT_EQ(registry.entries(), 1u);
  EXPECT_EQ(permits->available(), kPrewarmPermits - 1);
  // Past the window (none here) the newer start replaces the older job. The
  // older one is already reading: its reader, closing, is no player's, so
  // the newer job goes on to read once the older one has ended.
  // A read waiting for its piece is parked between its looks at the data.
  auto one_job_reading = [&] {
    return engine->open_streams.load() == 1 && engine->in_flight.load() + engine->parked_reads.load() >= 1;
  };
  ASSERT_TRUE(within(one_job_reading));
  registry.start(engine, hash(0), 1, 0s);
  EXPECT_EQ(registry.entries(), 1u);
  EXPECT_TRUE(within([&] { return permits->available() == kPrewarmPermits - 1 && one_job_reading(); }));

  registry.start(engine, hash(1), 1, kPrewarmWindowStream);
  registry.start(engine, hash(2), 1, kPrewarmWindowStream);
  EXPECT_TRUE(within([&] { return permits->available() == 0; }));
  registry.start(engine, hash(3), 1, kPrewarmWindowStream);  // no permit left
  EXPECT_EQ(registry.entries(), 3u);
  // The jobs really wait in the engine (open or read), not ended on their own.
  EXPECT_TRUE(within([&] { return engine->in_flight.load() + engine->open_streams.load() >= 3; }));
  EXPECT_EQ(permits->available(), 0u);

  registry.cancel(upper(hash(1)));
  EXPECT_EQ(registry.entries(), 2u);
  ASSERT_TRUE(within([&] { return permits->available() == 1; }));
  registry.start(engine, hash(3), 1, kPrewarmWindowStream);
  EXPECT_EQ(registry.entries(), 3u);
  EXPECT_EQ(permits->available(), 0u);

  registry.cancel_all();
  EXPECT_TRUE(within([&] { return permits->available() == kPrewarmPermits; }));
  EXPECT_TRUE(within([&] { return engine->open_streams.load() == 0 && engine->in_flight.load() == 0; }));
}

}  // namespace
}  // namespace corvanta::http_torrents

/*
 * Tests how torrents are added, resolved from links and prewarmed, with the fake engine in place
 * of the real one, a database on disk and canned HTTP servers on loopback. A test scripts replies
 * by function name, runs the operation on the fixture's runtime, and compares the answer with the
 * call log and the stored rows. Work goes on in the background after an add returns, so such
 * results are polled for, and gates in the fake hold calls where the order matters. Prewarm
 * registries built by the tests share the fixture's permits, so a full set of free permits means
 * that every job has ended.
 */
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "async/blocking.hpp"
#include "async_harness.hpp"
#include "db/info_cache.hpp"
#include "db/peer_cache.hpp"
#include "db/torrent_rows.hpp"
#include "ffi/engine_stream.hpp"
#include "fake_engine/fake_engine.hpp"
#include "http_torrents/link_resolve.hpp"
#include "http_torrents/peer_sync.hpp"
#include "app_state/prewarm.hpp"
#include "http_torrents/torrent_ops.hpp"
#include "net_guard/http_client.hpp"
#include "net_guard/transfer_pool.hpp"
#include "support/canned_http_server.hpp"
#include "sample_hashes.hpp"

namespace corvanta::http_torrents {
namespace {

namespace fs = std::filesystem;
namespace fe = corvanta::fake_engine;

using testing::kHash;
using testing::kOther;
using testing::count_of;

// Builds one torrent as the engine reports it, for the "add", "get" and "upload" replies alike.
// With files, id 2 is the only video and the larger file. The comma belongs to the file part, so
// the text stays valid JSON without it. A reader count above zero makes a prewarm job give up
// early.
std::string status_json(const std::string& hash, bool with_files, int readers = 0) {
  std::string files = with_files
      ? R"(,"file_stats":[{"id":1,"path":"a/x.nfo","length":10},{"id":2,"path":"a/film.mkv","length":700}])"
      : "";
  return R"({"hash":")" + hash + R"(","name":"film","active_readers":)" + std::to_string(readers) + files + "}";
}

using TinyHttp = cv::test_support::CannedHttpServer;

class TorrentOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fe::reset();
    dir = fs::temp_directory_path() / ("cv-ops-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    auto opened = open_db(dir / "corvanta.sqlite", pool.get_executor());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(*opened);
    auto started = rt.run(start_engine(pool.get_executor(), "{}"));
    ASSERT_TRUE(started);
    auto ctx = std::make_shared<TorrentContext>(*started, *db, std::make_shared<SharedKnownHashes>());
    auto guard = net_guard::build_net_guard(pool.get_executor());
    ASSERT_TRUE(guard);
    auto o = std::make_shared<TorrentOps>();
    o->torrents = ctx;
    // Short times let a job run through all its steps within a test. Tests that need a job to stay
    // put build their own registry with longer ones.
    PrewarmTimings fast{std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                        std::chrono::milliseconds(100)};
    o->prewarm = std::make_shared<PrewarmRegistry>(rt.executor(), ctx->prewarm_permits, fast);
    o->guard = *guard;
    o->runtime = rt.executor();
    ops = o;
    mutable_ops = o;
  }
  void TearDown() override {
    // Lifts a hold that a test may have left on when an ASSERT ended it early.
    fe::hold(fe::Hold::opens, false);
    if (ops) {
      ops->prewarm->cancel_all();
      // A job still running when the runtime goes would leak its frame.
      const auto& permits = ops->prewarm->permits();
      EXPECT_TRUE(testing::eventually([&] { return permits->available() == kPrewarmPermits; }));
    }
    // Watches the engine handle without keeping it alive. If SetUp failed before `ops` was set,
    // the pointer stays empty, counts as expired, and the wait below ends at once.
    std::weak_ptr<EngineHandle> engine;
    if (ops) engine = ops->torrents->engine;
    ops.reset();
    mutable_ops.reset();
    // Background steps (a blob export after an add) hold the engine while
    // their call is on the pool: the runtime their completion goes to must
    // outlive them.
    EXPECT_TRUE(testing::eventually([&] { return engine.expired(); }));
    fs::remove_all(dir);
  }
  void trust(std::uint16_t port) {
    mutable_ops->trusted_origins = [port](std::string_view) {
      return std::vector<net_guard::UrlOrigin>{{"http", "127.0.0.1", port}};
    };
  }
  // A database error and a missing row both come back as an empty result.
  std::optional<TorrentRecord> record(const std::string& hash) {
    auto r = get_torrent_record(*db, hash);
    return r ? *r : std::nullopt;
  }

  // The pool and the runtime come first so that they are destroyed last, after the database and
  // the ops that run work on them.
  async::BlockingPool pool{8};
  testing::Runtime rt{2};
  fs::path dir;
  std::optional<Db> db;
  SharedOps ops;
  // Points at the same object as `ops`. Tests pass `ops` to the code under test and change the
  // guard or the trusted origins through this one.
  std::shared_ptr<TorrentOps> mutable_ops;
};

TEST_F(TorrentOpsTest, AddByMagnetStoresTheRecordAndPrewarmsTheLargestVideo) {
  fe::set_reply("add", {0, {}, status_json(kHash, true)});
  fe::set_reply("get", {0, {}, status_json(kHash, true)});
  const std::string magnet = "magnet:?xt=urn:btih:" + kHash + "&dn=film";
  AddTorrentRequest req;
  // The blanks around the link must be gone before it is stored: the row is compared with the bare
  // magnet further down.
  req.link = "  " + magnet + " ";
  req.title = "Film";
  req.save = true;
  auto dto = rt.run(add_torrent(ops, req));
  ASSERT_TRUE(dto) << dto.error().message;
  EXPECT_EQ(dto->hash, kHash);
  EXPECT_EQ(dto->title, "Film");
  auto stored = record(kHash);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->link, magnet);
  EXPECT_TRUE(ops->torrents->known_hashes->contains_link(kHash));
  // The engine's answer already names the files, so the add could choose one and start its prewarm
  // without waiting for metadata.
  EXPECT_EQ(ops->prewarm->entries(), 1u);
  // First use of the hash sets the owner's connection limit, later ones do not.
  auto again = rt.run(add_torrent(ops, req));
  ASSERT_TRUE(again);
  EXPECT_EQ(count_of(fe::counters().call_log, "connections"), 1);
}

TEST_F(TorrentOpsTest, MetadataThatArrivesAtOnceAfterAMagnetAddLandsInTheStoredRow) {
  // The add answers without files; the background metadata wait finds them.
  fe::set_reply("add", {0, {}, status_json(kHash, false)});
  // The reply also reports an active reader, on which a prewarm job ends after its status call
  // without opening a stream.
  fe::set_reply("get", {0, {}, status_json(kHash, true, 1)});
  fe::set_export(Bytes{'d', 'e'});
  fe::hold_next("add", 1);
  const std::string magnet = "magnet:?xt=urn:btih:" + kHash;
  // rt.run blocks its caller until the add is done, so the add gets a thread of its own while the
  // test thread works the gates.
  auto adding = std::async(std::launch::async, [&] {
    return rt.run(add_torrent_status(ops, magnet, "Film", {}, {}, {}, true));
  });
  // The look at what the engine held comes before the add; the first get
  // after the add is the metadata wait.
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return fe::held(c, "add") == 1; }));
  fe::hold_next("get", 1);
  fe::release_held("add");
  // The wait may only begin once the row it updates is written.
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return fe::held(c, "get") == 1; }));
  // The metadata wait is still held at its gate here, so a row found now was written before the
  // wait could return anything.
  EXPECT_TRUE(record(kHash)) << "the metadata wait began before the torrent row existed";
  fe::release_held("get");
  auto added = adding.get();
  ASSERT_TRUE(added) << added.error().message;
  // Two files can only have come from the "get" reply, since the add was answered without any. The
  // exported bytes follow in the background, hence the polling.
  EXPECT_TRUE(testing::eventually([&] {
    auto r = record(kHash);
    auto blob = load_torrent_blob(*db, kHash);
    return r && r->file_stats.size() == 2 && blob && *blob;
  }));
}

TEST_F(TorrentOpsTest, AnAddAnsweredWithItsFilesStillSavesItsPeersAndTorrentData) {
  // Metadata already there (a fast swarm, cached bytes): the row, the
  // peers and the .torrent data are all kept for an add again after a drop.
  fe::set_reply("add", {0, {}, status_json(kHash, true)});
  fe::set_reply("get", {0, {}, status_json(kHash, true)});
  fe::set_reply("peers", {0, {}, R"([{"ip":"127.0.0.1","port":6881}])"});
  fe::set_export(Bytes{'d', 'e'});
  AddTorrentRequest req;
  req.link = "magnet:?xt=urn:btih:" + kHash + "&x.pe=127.0.0.1:6881";
  req.save = true;
  auto dto = rt.run(add_torrent(ops, req));
  ASSERT_TRUE(dto) << dto.error().message;
  // The stored link is the full magnet with its peer address, not one rebuilt from the hash.
  EXPECT_EQ(record(kHash)->link, req.link);
  // The add returns before peers and torrent data are written, so both are polled for together.
  EXPECT_TRUE(testing::eventually([&] {
    auto blob = load_torrent_blob(*db, kHash);
    auto peers = recent_peers(*db, kHash, kCachedPeerMaxAgeSecs, kCachedPeersToConnect);
    return blob && *blob && peers && peers->size() == 1;
  }));
  EXPECT_EQ(ops->prewarm->entries(), 1u);
}

TEST_F(TorrentOpsTest, LinkAndMagnetFieldRules) {
  fe::set_reply("add", {0, {}, status_json(kHash, false)});
  // A link of nothing but blanks counts as missing, and an empty link falls back to the magnet
  // field. With "MAGNET:" in that field and no link, the request is refused just as if both were
  // missing.
  struct Case {
    std::string link;
    std::optional<std::string> magnet;
    bool ok;
  } cases[] = {
      {" \t ", std::nullopt, false},
      {"", "magnet:?xt=urn:btih:" + kHash, true},
      {"", "MAGNET:?xt=urn:btih:" + kHash, false},  // the field counts only in exact case
  };
  for (const auto& c : cases) {
    AddTorrentRequest req;
    req.link = c.link;
    req.magnet = c.magnet;
    auto dto = rt.run(add_torrent(ops, req));
    EXPECT_EQ(dto.ok(), c.ok) << c.link << " / " << c.magnet.value_or("-");
    if (!dto) {
      EXPECT_EQ(dto.error().status, 400);
      EXPECT_EQ(dto.error().message, "Missing torrent link");
    }
  }
  // save false for a torrent not stored: nothing is written.
  EXPECT_FALSE(record(kHash));
}

TEST_F(TorrentOpsTest, InfoHashAddHandsCachedPeersToTheEngine) {
  fe::set_reply("add", {0, {}, status_json(kHash, true)});
  auto none = rt.run(add_torrent_status(ops, kHash));
  ASSERT_TRUE(none);
  // Nothing is cached for the hash yet, so no peers are handed over. The count is a running total
  // and reaches 1 only after the second add.
  EXPECT_EQ(count_of(fe::counters().call_log, "connect"), 0);
  ASSERT_TRUE(save_peers(*db, kHash, {{"127.0.0.1", 6881}}));
  // Digits stay as they are and a to f become capitals. The peers were saved under the lower-case
  // hash, so the add must normalise the hash before it looks them up.
  std::string upper = kHash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto dto = rt.run(add_torrent_status(ops, upper));
  ASSERT_TRUE(dto) << dto.error().message;
  EXPECT_EQ(dto->hash, kHash);
  EXPECT_EQ(count_of(fe::counters().call_log, "connect"), 1);
}

TEST_F(TorrentOpsTest, TorrentUrlIsRefusedOnLoopbackUnlessItsOriginIsTrusted) {
  TinyHttp server({
      {"/a.torrent", {"200 OK", "", "d4:infod4:name1:xee"}},
      {"/to-magnet", {"302 Found", "Location: magnet:?xt=urn:btih:" + kHash + "\r\n", ""}},
      {"/hop", {"301 Moved", "Location: /a.torrent\r\n", ""}},
      {"/loop", {"302 Found", "Location: /loop\r\n", ""}},
      {"/empty", {"200 OK", "", ""}},
  });
  fe::set_reply("upload", {0, {}, status_json(kHash, true)});
  fe::set_reply("add", {0, {}, status_json(kHash, false)});

  // No origin is trusted yet, so the loopback address is refused before anything reaches the
  // engine; the upload count stays 0.
  auto refused = rt.run(add_torrent_status(ops, server.url("/a.torrent")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);
  EXPECT_EQ(refused.error().message, "SSRF blocked: target IP 127.0.0.1 is not allowed");
  EXPECT_EQ(count_of(fe::counters().call_log, "upload"), 0);

  trust(server.port());
  // /hop redirects with a relative Location to /a.torrent, so this one call covers resolving the
  // redirect, fetching the file and uploading it.
  auto added = rt.run(add_torrent_status(ops, server.url("/hop"), "Film", {}, {}, {}, true));
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(server.user_agent(), "Corvanta/0.1");
  EXPECT_EQ(count_of(fe::counters().call_log, "upload"), 1);
  auto stored = record(kHash);
  ASSERT_TRUE(stored);
  // The row keeps a magnet made from the torrent's hash instead of the URL it came from, and the
  // fetched bytes are stored unchanged beside it.
  EXPECT_EQ(stored->link, "magnet:?xt=urn:btih:" + kHash);
  auto blob = load_torrent_blob(*db, kHash);
  ASSERT_TRUE(blob && *blob);
  EXPECT_EQ(std::string(blob->value().begin(), blob->value().end()), "d4:infod4:name1:xee");

  struct Case {
    std::string path;
    std::optional<std::string> magnet;
    std::uint16_t status;  // 0: success
    std::string message;
  } cases[] = {
      {"/to-magnet", std::nullopt, 0, ""},
      {"/missing", std::nullopt, 502, "torrent URL answered HTTP 404"},
      {"/missing", "magnet:?xt=urn:btih:" + kHash, 0, ""},
      {"/loop", std::nullopt, 502, "too many redirects while fetching torrent URL"},
      {"/empty", std::nullopt, 502, "empty .torrent response"},
  };
  // /to-magnet succeeds because the redirect target is added as a link. /missing answers 404 and
  // fails alone, but succeeds when the request also carries a magnet to fall back on. /loop points
  // at itself until the redirect limit ends it.
  for (const auto& c : cases) {
    AddTorrentRequest req;
    req.link = server.url(c.path);
    req.magnet = c.magnet;
    auto got = rt.run(add_torrent(ops, req));
    if (c.status == 0) {
      // gtest evaluates the streamed text only when the check fails, so error() is not read on a
      // successful result.
      EXPECT_TRUE(got) << c.path << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().status, c.status) << c.path;
      EXPECT_EQ(got.error().message, c.message) << c.path;
    }
  }
}

TEST_F(TorrentOpsTest, AFloodOfTorrentUrlAddsToAHangingServerWaitsWithinItsShareAndALaterAddAnswersAtOnce) {
  // Held by pointer so that the test can destroy the server while requests are still open on it.
  auto hanging = std::make_unique<TinyHttp>(std::map<std::string, TinyHttp::Answer>{{"/hang.torrent", {}}});
  TinyHttp answering({{"/a.torrent", {"200 OK", "", "d4:infod4:name1:xee"}}});
  fe::set_reply("upload", {0, {}, status_json(kHash, true)});
  // The server's own wiring: transfers on the transfer threads, behind a gate.
  auto gate = net_guard::TransferGate::create();
  auto gated = net_guard::build_net_guard(net_guard::transfer_executor(), nullptr, gate);
  ASSERT_TRUE(gated);
  mutable_ops->guard = *gated;
  // Both ports must be listed, or the guard would refuse the adds for being on loopback and none
  // would reach the gate.
  mutable_ops->trusted_origins = [held = hanging->port(), good = answering.port()](std::string_view) {
    return std::vector<net_guard::UrlOrigin>{{"http", "127.0.0.1", held}, {"http", "127.0.0.1", good}};
  };
  const std::string held_origin = "http://127.0.0.1:" + std::to_string(hanging->port());
  // Default shares, as for the gate created without arguments above, so the expected counts follow
  // the real limits instead of repeating their numbers.
  const net_guard::TransferShares shares;

  std::vector<std::future<Result<TorrentStatusDto, ApiError>>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(rt.start(add_torrent_status(ops, hanging->url("/hang.torrent"))));
  // One server gets half the slots and waits in at most half the queue; the
  // rest of the flood is refused at once.
  auto held = [&] { return gate->counts(net_guard::TransferKind::TorrentFile, held_origin); };
  // A future that is ready this early is a refusal, since the hanging server answers nobody. Call
  // this only before the loop below takes results out: waiting on a future already read is
  // undefined.
  const auto refused = [&] {
    return std::count_if(flood.begin(), flood.end(), [](auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
  };
  // All three numbers must settle together: the server's slots are in use, its part of the queue
  // is full, and the remainder of the 40 adds has been refused.
  ASSERT_TRUE(testing::eventually([&] {
    return hanging->requests() == static_cast<int>(shares.caller_slots) && held().queued == shares.caller_queued &&
           refused() == 40 - static_cast<long>(shares.caller_slots + shares.caller_queued);
  })) << "running " << held().running << ", waiting " << held().queued << ", refused " << refused();
  EXPECT_LE(gate->counts().queued, shares.queued);
  for (auto& f : flood) {
    // Adds that are running or queued are left alone here; their futures stay valid and are
    // collected at the end.
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
    auto answer = f.get();
    ASSERT_FALSE(answer);
    // The shared bound is busy: try again later.
    EXPECT_EQ(answer.error().status, 503);
    EXPECT_EQ(answer.error().message, "too many outbound requests waiting");
    EXPECT_EQ(answer.error().retry_after_secs, net_guard::kFetchRetryAfterSecs);
  }

  // Another server's .torrent file comes at once, not after the flood's 20 s.
  const auto asked = std::chrono::steady_clock::now();
  auto later = rt.run(add_torrent_status(ops, answering.url("/a.torrent")));
  ASSERT_TRUE(later) << later.error().message;
  EXPECT_EQ(later->hash, kHash);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));

  // The hanging server goes: every add still waiting ends with its error.
  hanging.reset();
  // Refused adds were read above and are no longer valid, so this reaches just those that had been
  // running or waiting.
  for (auto& f : flood)
    if (f.valid()) EXPECT_FALSE(f.get());
  // Slots and queue places must also be given back when a transfer ends in an error.
  EXPECT_TRUE(testing::eventually([&] { return gate->counts().running == 0 && gate->counts().queued == 0; }));
}

TEST_F(TorrentOpsTest, StoredTorrentIsReaddedFromItsBlobAndACorruptBlobFallsBackToTheLink) {
  TorrentRecord row;
  row.hash = kHash;
  row.title = "Film";
  row.link = "magnet:?xt=urn:btih:" + kHash;
  row.torrent_blob = Bytes{'d', 'e'};
  ASSERT_TRUE(upsert_torrent_record(*db, row));
  // The engine says it does not hold the torrent, which sends the resolver to the stored row.
  fe::set_reply("get", {2, "torrent not held", {}});
  fe::set_reply("upload", {0, {}, status_json(kHash, true)});
  fe::set_reply("add", {0, {}, status_json(kHash, false)});

  // The stored bytes are tried first: one upload, and the link is not added.
  auto from_blob = rt.run(resolve_stream_link(ops, kHash));
  ASSERT_TRUE(from_blob) << from_blob.error().message;
  EXPECT_EQ(*from_blob, kHash);
  EXPECT_EQ(count_of(fe::counters().call_log, "upload"), 1);
  EXPECT_EQ(count_of(fe::counters().call_log, "add"), 0);

  fe::set_reply("upload", {1, "invalid torrent file", {}});
  // This time the magnet is passed instead of the hash. The engine rejects the stored bytes, so
  // the row's link is added and the hash still comes back.
  auto fallback = rt.run(resolve_stream_link(ops, row.link));
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_EQ(*fallback, kHash);
  EXPECT_EQ(count_of(fe::counters().call_log, "add"), 1);

  // Not stored, not held, and an engine that refuses the link: its error.
  fe::set_reply("add", {1, "the link must be a magnet or a 40-character infohash", {}});
  auto refused = rt.run(resolve_stream_link(ops, kOther));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 400);

  auto bad = rt.run(resolve_stream_link(ops, "not a link"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid torrent link or infohash");
}

TEST_F(TorrentOpsTest, CachedBytesOfAnotherTorrentAreNotTakenForTheAskedHash) {
  // The bytes are cached under kHash while the scripted upload reply names kOther, as if the cache
  // entry held a different torrent.
  ASSERT_TRUE(save_info_blob(*db, kHash, Bytes{'d', 'e'}));
  fe::set_reply("upload", {0, {}, status_json(kOther, true)});
  fe::set_reply("add", {0, {}, status_json(kHash, false)});
  auto dto = rt.run(add_torrent_status(ops, kHash));
  ASSERT_TRUE(dto) << dto.error().message;
  EXPECT_EQ(dto->hash, kHash);
  // One copy of the log serves both counts. The upload was tried, its hash did not match, and the
  // plain hash was then added, so each count is 1.
  const auto log = fe::counters().call_log;
  EXPECT_EQ(count_of(log, "upload"), 1);
  EXPECT_EQ(count_of(log, "add"), 1);

  // Matching bytes are used and the link is not added.
  fe::set_reply("upload", {0, {}, status_json(kHash, true)});
  auto again = rt.run(add_torrent_status(ops, kHash));
  ASSERT_TRUE(again);
  // Still 1, the add from the first round: this time the cached bytes were enough.
  EXPECT_EQ(count_of(fe::counters().call_log, "add"), 1);
}

// A 700-byte video beats a 4000-byte .iso, and the upper-case .MP4 of 5 bytes beats a 50-byte
// .iso. Among equals the smaller id wins: ids 3 and 1 at 700 give 1. Without a video, size
// decides, and 50 against 50 gives id 2 over 3. No files give no choice.
TEST(PickLargestFile, VideoFirstThenSizeThenSmallerId) {
  struct Case {
    std::vector<TorrentFileStat> files;
    std::optional<std::int64_t> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{3, "b.mkv", 700}, {1, "a.mkv", 700}}, 1},
      {{{1, "a.mkv", 700}, {2, "b.mkv", 700}, {3, "c.iso", 4000}}, 1},
      {{{1, "a.txt", 5}, {2, "b.iso", 50}, {3, "c.nfo", 50}}, 2},
      {{{1, "A.MP4", 5}, {2, "b.iso", 50}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_largest_file(c.files), c.want);
}

TEST_F(TorrentOpsTest, PrewarmRegistryBoundsJobsAndCancels) {
  auto& registry = *ops->prewarm;
  auto engine = std::weak_ptr<EngineHandle>(ops->torrents->engine);
  fe::set_file(1000, "film.mkv");
  // Every job stops inside its open, so the number of opens inside the engine equals the number of
  // running jobs.
  fe::hold(fe::Hold::opens, true);
  const std::string h[] = {kHash, kOther, "1111111111111111111111111111111111111111",
                           "2222222222222222222222222222222222222222"};
  // Long opens so jobs stay in the engine until cancelled.
  auto long_ops = std::make_shared<PrewarmRegistry>(rt.executor(), ops->torrents->prewarm_permits,
                                                    PrewarmTimings{std::chrono::milliseconds(60000),
                                                                   std::chrono::milliseconds(60000),
                                                                   std::chrono::milliseconds(60000)});
  for (int i = 0; i < 3; ++i) long_ops->start(engine, h[i], 1, kPrewarmWindowStream);
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.opens_inside == 3; }));
  long_ops->start(engine, h[3], 1, kPrewarmWindowStream);  // no permit: nothing recorded
  long_ops->start(engine, h[0], 1, kPrewarmWindowStream);  // inside the window
  long_ops->start(engine, "bogus", 1, kPrewarmWindowStream);
  // Still the first three: a start without a free permit, a repeat inside the window and an
  // invalid hash each leave no entry behind.
  EXPECT_EQ(long_ops->entries(), 3u);

  long_ops->cancel(h[0]);
  // The entry goes at once, while the job itself ends later, when its open returns.
  EXPECT_EQ(long_ops->entries(), 2u);
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.opens_inside == 2; }));
  // The cancelled job gives its permit back only when it has ended. Starting h[3] before that
  // would be refused for want of a permit, as it was above.
  ASSERT_TRUE(testing::eventually([&] { return ops->torrents->prewarm_permits->available() == 1; }));
  long_ops->start(engine, h[3], 1, kPrewarmWindowStream);
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.opens_inside == 3; }));
  EXPECT_EQ(long_ops->entries(), 3u);

  // A restart of the same file after its window replaces the running job.
  long_ops->start(engine, h[1], 1, std::chrono::milliseconds(0));
  // A window of zero has always passed, so the start is accepted, and the count shows that it took
  // over the old entry instead of adding one.
  EXPECT_EQ(long_ops->entries(), 3u);

  long_ops->cancel_all();
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.opens_inside == 0; }));
  ASSERT_TRUE(testing::eventually([&] { return ops->torrents->prewarm_permits->available() == 3; }));
  fe::hold(fe::Hold::opens, false);
  (void)registry;
}

TEST_F(TorrentOpsTest, PrewarmJobReadsHoldsAndEndsOnItsOwnOrWhenTheEngineStops) {
  fe::set_file(1000, "film.mkv");
  auto engine = std::weak_ptr<EngineHandle>(ops->torrents->engine);
  auto& permits = ops->torrents->prewarm_permits;

  // An active reader: the job ends after the status call, without opening.
  fe::set_reply("get", {0, {}, status_json(kHash, true, 1)});
  ops->prewarm->start(engine, kHash, 2, kPrewarmWindowStream);
  ASSERT_TRUE(testing::eventually([&] { return permits->available() == 3; }));
  EXPECT_EQ(count_of(fe::counters().call_log, "open"), 0);

  // A plain job opens, reads one byte, holds briefly and closes its stream.
  fe::set_reply("get", {0, {}, status_json(kHash, true, 0)});
  // A different hash, so the window opened by the first start for kHash cannot keep this job out.
  ops->prewarm->start(engine, kOther, 2, kPrewarmWindowStream);
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.close_calls == 1; }));
  EXPECT_EQ(count_of(fe::counters().call_log, "read"), 1);
  ASSERT_TRUE(testing::eventually([&] { return permits->available() == 3; }));

  // A job holding its stream ends once the engine begins to stop.
  auto holding = std::make_shared<PrewarmRegistry>(
      rt.executor(), permits,
      PrewarmTimings{std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                     std::chrono::milliseconds(60000)});
  holding->start(engine, kHash, 3, kPrewarmWindowStream);
  // The log runs over the whole test: one read belongs to the plain job and the second to this
  // one. Having read, the job goes on to hold its stream.
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return count_of(c.call_log, "read") == 2; }));
  // Only the flag is raised; the engine itself is not stopped. It is lowered again once the job
  // has ended.
  ops->torrents->engine->stopping = true;
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.close_calls == 2; }));
  ASSERT_TRUE(testing::eventually([&] { return permits->available() == 3; }));
  ops->torrents->engine->stopping = false;
}

TEST_F(TorrentOpsTest, PrewarmStartedRightAfterACancelBeginsOnlyOnceTheCancelledJobEnded) {
  fe::set_file(1000, "film.mkv");
  auto engine = std::weak_ptr<EngineHandle>(ops->torrents->engine);
  // The first job's status call stays in the engine, so the job cannot end
  // before the call returns, stopped or not.
  fe::hold_next("get", 1);
  ops->prewarm->start(engine, kHash, 2, kPrewarmWindowStream);
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return fe::held(c, "get") == 1; }));
  ops->prewarm->cancel(kHash);
  ops->prewarm->start(engine, kHash, 2, kPrewarmWindowStream);
  EXPECT_EQ(ops->prewarm->entries(), 1u) << "the cancel left no window to keep the start out";
  // Here running out of time is the good outcome: for half a second no second status call may
  // appear, because the cancelled job is still inside its own.
  EXPECT_FALSE(fe::wait_for([](const fe::Counters& c) { return count_of(c.call_log, "get") > 1; },
                            std::chrono::milliseconds(500)))
      << "the new job began while the cancelled one was still running";
  fe::release_held("get");
  // Then the new job does its whole work: status, open, read, hold, close.
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.close_calls == 1; }));
  auto c = fe::counters();
  // One status call from the cancelled job and one from the new. The single open and read show
  // that the cancelled job went no further after its call returned.
  EXPECT_EQ(count_of(c.call_log, "get"), 2);
  EXPECT_EQ(count_of(c.call_log, "open"), 1);
  EXPECT_EQ(count_of(c.call_log, "read"), 1);
  const auto& permits = ops->torrents->prewarm_permits;
  EXPECT_TRUE(testing::eventually([&] { return permits->available() == kPrewarmPermits; }));
}

TEST_F(TorrentOpsTest, APrewarmReadQueuedForAStreamPermitEndsWithinItsTimeLimit) {
  fe::set_file(1000, "film.mkv");
  const auto& engine = ops->torrents->engine;
  std::vector<SharedStream> streams;
  // Opens as many streams as there are permits. An idle stream keeps no permit, so these are free
  // again for the reads and for the job's open.
  for (std::size_t i = 0; i < kEngineStreamPermits; ++i) {
    auto opened = rt.run(open_engine_stream(engine, kOther, 1, 0, false, 0));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    streams.push_back(*opened);
  }
  fe::hold(fe::Hold::reads, true);
  fe::hold(fe::Hold::opens, true);
  // The long first time keeps the held open from ending by itself during the set-up; the 300 ms is
  // the limit that has to end the job's read.
  auto job = std::make_shared<PrewarmRegistry>(
      rt.executor(), ops->torrents->prewarm_permits,
      PrewarmTimings{std::chrono::milliseconds(60000), std::chrono::milliseconds(300),
                     std::chrono::milliseconds(100)});
  job->start(engine, kHash, 1, kPrewarmWindowStream);
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) { return c.opens_inside == 1; }));
  // Reads of other streams take every other stream permit, and one more
  // waits for the permit the job's open holds.
  std::vector<std::future<Result<std::vector<std::uint8_t>, FfiError>>> reads;
  // There is one read per permit, but the job's open has one of them. With N permits, N - 1 reads
  // get inside and the last one queues ahead of the job's own read.
  for (auto& stream : streams) reads.push_back(rt.start(read_engine_stream(stream, 0, 10)));
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) {
    return c.reads_inside == static_cast<int>(kEngineStreamPermits) - 1;
  }));
  ASSERT_TRUE(testing::eventually([&] { return engine->stream_permits()->waiting() == 1; }));
  // Letting the open return frees its permit, and the queued read takes it before the job can ask
  // for one to read with.
  fe::hold(fe::Hold::opens, false);
  // The open's permit went to that read; the job's read now waits for one.
  ASSERT_TRUE(fe::wait_for([](const fe::Counters& c) {
    return c.reads_inside == static_cast<int>(kEngineStreamPermits);
  }));
  // Its time limit covers that wait: the job ends while every permit is still held.
  const auto& permits = ops->torrents->prewarm_permits;
  EXPECT_TRUE(testing::eventually([&] { return permits->available() == kPrewarmPermits; }))
      << "the prewarm read waited for a permit past its time limit";
  // The job ended although no permit had come free: all of them are still with the held reads, and
  // the one closed stream is the job's.
  EXPECT_EQ(engine->stream_permits()->available(), 0u);
  EXPECT_EQ(fe::counters().reads_inside, static_cast<int>(kEngineStreamPermits));
  EXPECT_EQ(fe::counters().close_calls, 1) << "the job's stream is closed";
  fe::hold(fe::Hold::reads, false);
  // The other reads were merely held, not cancelled, so each finishes normally once the gate
  // opens.
  for (auto& r : reads) EXPECT_TRUE(r.get().ok());
}

TEST_F(TorrentOpsTest, FindTorrentFileAsksTheEngineThenTheStoredRow) {
  TorrentRecord row;
  row.hash = kHash;
  // Id 7 exists only in the stored row, while the engine's reply lists ids 1 and 2.
  row.file_stats = {{7, "stored/only.mkv", 5}};
  ASSERT_TRUE(upsert_torrent_record(*db, row));
  fe::set_reply("get", {0, {}, status_json(kHash, true)});
  // Id 2 is answered from the engine's list. Id 7 is not in that list and comes from the row. Id 9
  // is in neither, and "nope" is not a valid hash, so both give nothing.
  EXPECT_EQ(rt.run(find_torrent_file(ops->torrents, kHash, 2)), std::optional<std::string>("a/film.mkv"));
  EXPECT_EQ(rt.run(find_torrent_file(ops->torrents, kHash, 7)), std::optional<std::string>("stored/only.mkv"));
  EXPECT_EQ(rt.run(find_torrent_file(ops->torrents, kHash, 9)), std::nullopt);
  EXPECT_EQ(rt.run(find_torrent_file(ops->torrents, "nope", 1)), std::nullopt);
}

}  // namespace
}  // namespace corvanta::http_torrents

// Long engine waits over the real engine: metadata waits on dead swarms and
// stream reads that wait for pieces nobody sends fill their own pools, while
// database calls and ordinary engine calls on a small blocking pool still
// answer; opens of dead swarms leave healthy streams their permits.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "bridge/async_harness.hpp"
#include "db/blocking.hpp"
#include "db/db.hpp"
#include "db/kv.hpp"
#include "engine_api/api_engine.hpp"
#include "engine_api/api_seeder.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/engine_ops.hpp"
#include "ffi/engine_stream.hpp"

namespace corvanta {
namespace {

namespace api = cv::engine_api::test;
using namespace std::chrono_literals;
using corvanta::testing::eventually;

constexpr int kWaitPiece = 256 << 10;

// An info-hash nobody in reach has: its metadata never comes.
std::string dead_hash(int n) {
  char text[41];
  std::snprintf(text, sizeof text, "dead%036d", n);
  return text;
}

template <class T>
bool pending(std::future<T>& f) {
  return f.wait_for(0s) != std::future_status::ready;
}

template <class T>
bool answers_within(std::future<T>& f, std::chrono::seconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

class EngineWaitsRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_db(dir.path / "corvanta.sqlite", pool.get_executor());
    ASSERT_TRUE(opened) << opened.error();
    db.emplace(*opened);
    auto started =
        rt.run(start_engine(pool.get_executor(), api::loopback_config((dir.path / "data").string())));
    ASSERT_TRUE(started.ok()) << started.error().message;
    engine = std::move(started).value();
  }
  void TearDown() override {
    if (engine) rt.run(shutdown_engine(engine));
    engine.reset();
    pool.join();
  }

  api::TempDir dir;
  corvanta::testing::Runtime rt{2};
  // Fewer threads than there are long waits: were they run here, nothing
  // else would be.
  async::BlockingPool pool{4};
  std::optional<Db> db;
  SharedEngine engine;
};

TEST_F(EngineWaitsRealEngine, DeadSwarmWaitsLeaveDatabaseAndOrdinaryCallsFree) {
  // Metadata waits: one more than the wait pool holds.
  auto gets_flag = new_cancel_flag();
  std::vector<std::future<Result<EngineTorrentStatus, FfiError>>> gets;
  for (int i = 0; i <= static_cast<int>(kEngineWaitPermits); ++i) {
    auto added = rt.run(add_engine_link(engine, dead_hash(i), ""));
    ASSERT_TRUE(added.ok()) << added.error().message;
    gets.push_back(rt.start(get_engine_torrent(engine, dead_hash(i), 90000, gets_flag)));
  }
  ASSERT_TRUE(eventually([&] {
    return engine->metadata_waits()->running() == kEngineWaitPermits && engine->metadata_waits()->queued() == 1;
  }));

  // Stream reads on a torrent whose swarm is never told to the engine: they
  // wait for pieces, one more than the stream pool holds, and hold none of
  // its permits while they wait.
  api::ApiSeeder lonely({{"lonely.bin", 4 * kWaitPiece}}, kWaitPiece);
  std::vector<std::uint8_t> torrent(lonely.torrent_bytes().begin(), lonely.torrent_bytes().end());
  auto uploaded = rt.run(add_engine_torrent_file(engine, std::move(torrent), ""));
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message;
  auto reads_flag = new_cancel_flag();
  // Opened first: an open takes a stream permit too.
  std::vector<SharedStream> streams;
  for (int i = 0; i <= static_cast<int>(kEngineStreamPermits); ++i) {
    auto opened = rt.run(open_engine_stream(engine, lonely.hash(), 1, 0, false, 30000));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    streams.push_back(*opened);
  }
  std::vector<std::future<Result<std::vector<std::uint8_t>, FfiError>>> reads;
  for (auto& stream : streams) {
    reads.push_back(rt.start(read_engine_stream(stream, 0, 1000, reads_flag)));
  }
  ASSERT_TRUE(eventually([&] {
    return engine->parked_reads.load() == reads.size() &&
           engine->stream_permits()->available() == kEngineStreamPermits;
  })) << "the waiting reads hold permits or engine calls";

  // A stream open does not queue behind the reads.
  auto late_open = rt.start(open_engine_stream(engine, lonely.hash(), 1, 0, false, 30000));
  ASSERT_TRUE(answers_within(late_open, 30s)) << "an open waited behind the reads";

  // Database calls and ordinary engine calls answer while every long wait
  // still waits.
  auto put = [](Db& d) { return kv_set(d, "probe", "written"); };
  auto written = rt.start(run_blocking(*db, std::move(put)));
  auto listed = rt.start(list_engine_torrents(engine));
  auto added = rt.start(add_engine_link(engine, dead_hash(99), ""));
  auto stats = rt.start(get_engine_stats(engine));
  ASSERT_TRUE(answers_within(written, 30s)) << "a database call waited behind the engine waits";
  ASSERT_TRUE(answers_within(listed, 30s)) << "an ordinary engine call waited behind them";
  ASSERT_TRUE(answers_within(added, 30s));
  ASSERT_TRUE(answers_within(stats, 30s));
  EXPECT_TRUE(written.get());
  auto list = listed.get();
  ASSERT_TRUE(list.ok()) << list.error().message;
  EXPECT_GE(list->size(), kEngineWaitPermits + 2);
  EXPECT_TRUE(added.get().ok());
  EXPECT_TRUE(stats.get().ok());
  auto read_back = [](Db& d) { return kv_get(d, "probe"); };
  auto stored = rt.run(run_blocking(*db, std::move(read_back)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, std::optional<std::string>("written"));

  for (std::size_t i = 0; i + 1 < gets.size(); ++i) EXPECT_TRUE(pending(gets[i])) << "get " << i;
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_TRUE(pending(reads[i])) << "read " << i;
  EXPECT_EQ(engine->metadata_waits()->running(), kEngineWaitPermits);

  // Raised flags end every wait; the queued ones then pass through at once.
  gets_flag->raise();
  reads_flag->raise();
  for (auto& g : gets) {
    auto got = g.get();
    EXPECT_TRUE(got.ok()) << got.error().message;
  }
  for (auto& r : reads) {
    auto got = r.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, kFfiCancelled);
  }
  EXPECT_TRUE(late_open.get().ok());
  streams.clear();
  EXPECT_TRUE(eventually([&] { return engine_idle(*engine); }));
  EXPECT_EQ(engine->metadata_waits()->running(), 0u);
  EXPECT_EQ(engine->stream_permits()->available(), kEngineStreamPermits);
  EXPECT_EQ(engine->call_permits()->available(), kEngineCallPermits);
}

TEST_F(EngineWaitsRealEngine, AQueuedMetadataWaitEndsWithinItsOwnWindow) {
  auto flag = new_cancel_flag();
  std::vector<std::future<Result<EngineTorrentStatus, FfiError>>> holders;
  for (int i = 0; i < static_cast<int>(kEngineWaitPermits); ++i) {
    auto added = rt.run(add_engine_link(engine, dead_hash(i), ""));
    ASSERT_TRUE(added.ok()) << added.error().message;
    holders.push_back(rt.start(get_engine_torrent(engine, dead_hash(i), 90000, flag)));
  }
  ASSERT_TRUE(eventually([&] { return engine->metadata_waits()->running() == kEngineWaitPermits; }));

  // Queued behind waits of 90 s, a wait of 300 ms answers the status as it
  // is once its own window passed; the holders still wait.
  const std::string late = dead_hash(static_cast<int>(kEngineWaitPermits));
  ASSERT_TRUE(rt.run(add_engine_link(engine, late, "")).ok());
  auto queued = rt.start(get_engine_torrent(engine, late, 300));
  ASSERT_TRUE(answers_within(queued, 30s));
  auto status = queued.get();
  ASSERT_TRUE(status.ok()) << status.error().message;
  EXPECT_EQ(status->hash, late);
  EXPECT_EQ(status->torrent_size, 0) << "no metadata came";
  for (auto& h : holders) EXPECT_TRUE(pending(h));
  EXPECT_TRUE(eventually([&] { return engine->metadata_waits()->queued() == 0; }))
      << "the queued wait left the queue";

  flag->raise();
  for (auto& h : holders) EXPECT_TRUE(h.get().ok());
  EXPECT_TRUE(eventually([&] { return engine_idle(*engine); }));
  EXPECT_EQ(engine->metadata_waits()->running(), 0u);
}

struct DeadOpensCase {
  const char* name;
  int dead_torrents;  // the 40 opens spread over this many torrents
  // Whether the healthy stream is opened while they wait (else before).
  bool open_healthy_after;
};

class DeadOpensRealEngine : public EngineWaitsRealEngine,
                            public ::testing::WithParamInterface<DeadOpensCase> {};

TEST_P(DeadOpensRealEngine, AHealthyStreamNeverWaitsBehindThem) {
  constexpr int kDeadOpens = 40;
  constexpr std::uint64_t kDeadWaitMs = 3000;
  const auto& c = GetParam();
  api::ApiSeeder seeder({{"healthy.bin", 4 * kWaitPiece}}, kWaitPiece);
  auto added = rt.run(add_engine_link(engine, seeder.magnet(), ""));
  ASSERT_TRUE(added.ok()) << added.error().message;
  auto known = rt.run(get_engine_torrent(engine, seeder.hash(), 30000));
  ASSERT_TRUE(known.ok() && known->torrent_size > 0) << "the seeder's metadata did not come";
  auto open_healthy = [&] { return open_engine_stream(engine, seeder.hash(), 1, 0, false, 30000); };
  SharedStream healthy;
  if (!c.open_healthy_after) {
    auto opened = rt.run(open_healthy());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    healthy = *opened;
  }

  std::vector<std::future<Result<SharedStream, FfiError>>> dead;
  for (int i = 0; i < kDeadOpens; ++i) {
    dead.push_back(rt.start(open_engine_stream(engine, dead_hash(i % c.dead_torrents), 1, 0, false,
                                               kDeadWaitMs)));
  }
  // At least one open per dead torrent waits in the engine (up to the opens' share of the permits).
  ASSERT_TRUE(eventually([&] {
    return engine->in_flight.load() >=
           std::min<std::size_t>(static_cast<std::size_t>(c.dead_torrents), kEngineOpenPermits);
  })) << "the dead opens are not waiting";

  // First byte of the healthy stream: well within the dead opens' window.
  auto first_byte = [&]() -> boost::asio::awaitable<Result<std::vector<std::uint8_t>, FfiError>> {
    SharedStream stream = healthy;
    if (!stream) {
      auto opened = co_await open_healthy();
      if (!opened) co_return err(std::move(opened).error());
      stream = *opened;
    }
    co_return co_await read_engine_stream(stream, 0, 1);
  };
  auto byte = rt.start(first_byte());
  ASSERT_TRUE(byte.wait_for(1s) == std::future_status::ready)
      << "the healthy stream waited behind the dead opens";
  auto got = byte.get();
  ASSERT_TRUE(got.ok()) << got.error().message;
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], static_cast<std::uint8_t>(seeder.file_bytes(0)[0]));
  for (auto& d : dead) EXPECT_TRUE(pending(d)) << "a dead open ended early";

  for (auto& d : dead) {
    auto ended = d.get();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().kind, kFfiTimeout);
    EXPECT_EQ(ended.error().message, "no metadata within wait window");
  }
  healthy.reset();
  EXPECT_TRUE(eventually([&] { return engine_idle(*engine); }));
  EXPECT_EQ(engine->open_gates()->torrents(), 0u);
  EXPECT_EQ(engine->open_permits()->available(), kEngineOpenPermits);
  EXPECT_EQ(engine->stream_permits()->available(), kEngineStreamPermits);
}

INSTANTIATE_TEST_SUITE_P(
    DeadSwarms, DeadOpensRealEngine,
    ::testing::Values(DeadOpensCase{"one_torrent_then_a_healthy_open", 1, true},
                      DeadOpensCase{"forty_torrents_beside_an_open_stream", 40, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta

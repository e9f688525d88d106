// The service's engine bridge over the real engine and a loopback seeder:
// start, add, stream a whole file, a cancelled read, and the shutdown drain.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "async/blocking.hpp"
#include "bridge/async_harness.hpp"
#include "engine_api/api_engine.hpp"
#include "engine_api/api_seeder.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/engine_ops.hpp"
#include "ffi/engine_stream.hpp"

namespace corvanta {
namespace {

namespace api = cv::engine_api::test;
using corvanta::testing::eventually;

// Pieces larger than a read, so the 1 MiB bound is the bridge's and the
// engine's to keep, not the piece size's.
constexpr int kPiece = 2 << 20;
constexpr std::int64_t kFileSize = 2 * kPiece + 12345;

class BridgeRealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        rt.run(start_engine(pool.get_executor(), api::loopback_config((dir.path / "data").string())));
    ASSERT_TRUE(started.ok()) << started.error().message;
    engine = std::move(started).value();
  }
  void TearDown() override {
    engine.reset();
    pool.join();
  }

  // Nothing of a finished request is left on the engine.
  void expect_no_leftovers() {
    EXPECT_EQ(engine->in_flight.load(), 0u);
    EXPECT_EQ(engine->open_streams.load(), 0u);
    EXPECT_EQ(engine->call_permits()->available(), kEngineCallPermits);
    EXPECT_EQ(engine->stream_permits()->available(), kEngineStreamPermits);
  }

  api::TempDir dir;
  corvanta::testing::Runtime rt{2};
  async::BlockingPool pool{8};
  SharedEngine engine;
};

TEST_F(BridgeRealEngine, StreamsASeededFileCancelsAWaitingReadAndDrainsOnShutdown) {
  api::ApiSeeder seeder({{"episode.bin", kFileSize}}, kPiece);
  // Its swarm is never told to the engine: reads on it wait for good.
  api::ApiSeeder lonely({{"lonely.bin", kPiece}}, kPiece);

  auto added = rt.run(add_engine_link(engine, seeder.magnet(), ""));
  ASSERT_TRUE(added.ok()) << added.error().message;
  EXPECT_EQ(added->hash, seeder.hash());

  {
    auto opened = rt.run(open_engine_stream(engine, seeder.hash(), 1, 0, false, 30000));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    SharedStream stream = std::move(opened).value();
    ASSERT_EQ(stream->size(), kFileSize);
    EXPECT_EQ(stream->path(), seeder.name() + "/episode.bin");
    EXPECT_EQ(engine->open_streams.load(), 1u);

    // Asking for more than 1 MiB at a time: each answer stays within it.
    std::string got;
    while (got.size() < static_cast<std::size_t>(kFileSize)) {
      auto chunk = rt.run(read_engine_stream(stream, got.size(), 3 * kEngineReadMax));
      ASSERT_TRUE(chunk.ok()) << chunk.error().message << " at " << got.size();
      ASSERT_FALSE(chunk->empty()) << "no bytes at " << got.size();
      ASSERT_LE(chunk->size(), kEngineReadMax);
      got.append(chunk->begin(), chunk->end());
    }
    EXPECT_TRUE(got == seeder.file_bytes(0)) << "the streamed bytes differ from the seeded file";
    auto past_end = rt.run(read_engine_stream(stream, kFileSize, 100));
    ASSERT_TRUE(past_end.ok()) << past_end.error().message;
    EXPECT_TRUE(past_end->empty());
  }
  expect_no_leftovers();

  std::vector<std::uint8_t> torrent(lonely.torrent_bytes().begin(), lonely.torrent_bytes().end());
  auto uploaded = rt.run(add_engine_torrent_file(engine, std::move(torrent), ""));
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message;
  {
    auto opened = rt.run(open_engine_stream(engine, lonely.hash(), 1, 0, false, 30000));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    SharedStream stream = std::move(opened).value();
    auto flag = new_cancel_flag();
    auto waiting = rt.start(read_engine_stream(stream, 0, 1000, flag));
    // Waiting for its piece, the read holds no permit and no engine call.
    ASSERT_TRUE(eventually([&] {
      return engine->parked_reads.load() == 1 && engine->in_flight.load() == 0 &&
             engine->stream_permits()->available() == kEngineStreamPermits;
    }));
    flag->raise();
    auto cancelled = waiting.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().kind, kFfiCancelled);
    EXPECT_EQ(cancelled.error().message, "stream read cancelled");
    EXPECT_EQ(ffi_http_status(cancelled.error()), 408);
  }
  expect_no_leftovers();

  ::testing::internal::CaptureStderr();
  const bool clean = rt.run(shutdown_engine(engine));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(clean);
  EXPECT_EQ(printed.find("still running"), std::string::npos) << printed;
  EXPECT_TRUE(engine->stopping.load());
  EXPECT_TRUE(engine->stopped.load());
  expect_no_leftovers();

  // After the drain nothing reaches the stopped engine.
  auto late = rt.run(list_engine_torrents(engine));
  EXPECT_FALSE(late.ok());
  EXPECT_EQ(engine->in_flight.load(), 0u);
}

}  // namespace
}  // namespace corvanta

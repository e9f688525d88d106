// The keyframe index through a real engine stream: a Matroska file made with
// ffmpeg, seeded on loopback, indexed by its Cues as the engine fetches the
// pieces; the plan stored by the background task is what the next session
// loads, and no engine stream stays open.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "async/blocking.hpp"
#include "bridge/async_harness.hpp"
#include "db/db.hpp"
#include "db/media_rows.hpp"
#include "decoder/hls/lifecycle/segment_plans.hpp"
#include "decoder/keyframes/keyframe_source.hpp"
#include "engine_api/api_engine.hpp"
#include "engine_api/api_seeder.hpp"
#include "app_state/prewarm.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/engine_stream.hpp"
#include "keyframes/mod.hpp"
#include "media/keyframe_fixtures.hpp"
#include "media/test_state.hpp"
#include "support/seed_session.hpp"

namespace corvanta::decoder {
namespace {

namespace api = cv::engine_api::test;
namespace fx = corvanta::media::test;
using namespace std::chrono_literals;

TEST(KeyframesRealEngine, IndexesASeededMatroskaFileAndStoresThePlanForTheNextSession) {
  api::TempDir dir;
  corvanta::testing::Runtime rt{2};
  async::BlockingPool pool{8};

  fx::Fixture clip;
  clip.name = "episode.mkv";
  auto file = fx::make_fixture(dir.path, clip);
  ASSERT_TRUE(file);
  const auto expected = fx::ffprobe_keyframes(*file);
  ASSERT_GE(expected.size(), 5u);
  auto probed = cv::test_support::probe(file->string());
  ASSERT_TRUE(probed);
  const double duration = cv::test_support::duration_of(*probed);

  auto made = cv::test_support::make_torrent_of(*file, 16 << 10, cv::test_support::TorrentFormat::v1);
  auto pack = cv::test_support::loopback_pack(true);
  pack.set_int(lt::settings_pack::alert_mask, 0);
  cv::test_support::SeedSession seeder(std::move(pack));
  ASSERT_TRUE(seeder.seed(made.info, dir.path));
  const std::string hash = cv::test_support::short_hash_hex(made.info->info_hashes());
  const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&x.pe=127.0.0.1:" + std::to_string(seeder.port());

  auto opened = open_db(dir.path / "corvanta.sqlite", pool.get_executor());
  ASSERT_TRUE(opened) << opened.error();
  Db db = *opened;
  auto started = rt.run(start_engine(pool.get_executor(), api::loopback_config((dir.path / "engine").string())));
  ASSERT_TRUE(started.ok()) << started.error().message;
  SharedEngine engine = *started;
  auto make_state = [&] { return fx::plan_test_state(db, engine, dir.path, rt.executor()); };
  auto state = make_state();
  ASSERT_TRUE(state);

  // Adding the torrent may start a prewarm job with a stream of its own:
  // the source's stream is watched by itself.
  std::weak_ptr<EngineStream> read_stream;
  {
    // Generous limits: this checks the reading, not the clock.
    auto source = rt.run(open_keyframe_source(state, magnet, 1, 30s));
    ASSERT_TRUE(source);
    EXPECT_EQ(source->stream()->size(), static_cast<std::int64_t>(std::filesystem::file_size(*file)));
    auto index = rt.run(read_keyframes(*source));
    ASSERT_TRUE(index);
    auto found = fx::distinct_sorted(index->keyframes);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_NEAR(found[i], expected[i], 0.0015);
    read_stream = source->stream();
  }
  EXPECT_TRUE(corvanta::testing::eventually([&] { return read_stream.expired(); }));

  // The background task of a session that started with a uniform plan
  // stores the indexed plan; the stream it opened closes.
  std::atomic<bool> stopped{false};
  PlanTaskSession session{hash, [&stopped] { return stopped.load(); }};
  rt.run(plan_task(state, session, 1, duration, PlanTaskTiming{1ms, 30s}));
  state->ops->prewarm->cancel_all();
  EXPECT_TRUE(corvanta::testing::eventually([&] { return engine->open_streams.load() == 0; }));
  auto stored = load_keyframe_plan(db, plan_key(hash, 1));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(*stored);
  auto plan = media::segment_plan_from_json(**stored);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->indexed);
  EXPECT_DOUBLE_EQ(plan->total_duration_sec, duration);
  for (std::size_t i = 1; i < plan->segments.size(); ++i) {
    bool at_keyframe = false;
    for (double k : expected) at_keyframe = at_keyframe || std::fabs(k - plan->segments[i].start_sec) < 0.0015;
    EXPECT_TRUE(at_keyframe) << plan->segments[i].start_sec;
  }

  // After a restart of the handler state the next session finds it at once,
  // from the table, without opening the file.
  state = make_state();
  const auto before = engine->open_streams.load();
  auto loaded = rt.run(load_segment_plan(state, hash, 1, 0, duration));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(media::segment_plan_to_json(**loaded), **stored);
  EXPECT_EQ(engine->open_streams.load(), before);

  state->ops->prewarm->cancel_all();
  state.reset();
  EXPECT_TRUE(corvanta::testing::eventually([&] { return engine->open_streams.load() == 0; }));
  rt.run(shutdown_engine(engine));
  engine.reset();
  pool.join();
}

}  // namespace
}  // namespace corvanta::decoder

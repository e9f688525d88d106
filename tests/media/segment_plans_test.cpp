// Loading, storing and indexing segment plans through the stand-in engine:
// every way out of the keyframe reading closes its engine stream, the
// fallbacks answer as they should, and stored plans come back after a
// restart.
#include <utility>  // before Asio (g++ 12)

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "async/blocking.hpp"
#include "bridge/async_harness.hpp"
#include "db/media_rows.hpp"
#include "decoder/hls/lifecycle/segment_plans.hpp"
#include "decoder/keyframes/keyframe_source.hpp"
#include "fake_engine/fake_engine.hpp"
#include "keyframes/mod.hpp"
#include "media/stand_in_engine_case.hpp"

namespace corvanta::decoder {
namespace {

namespace fe = corvanta::fake_engine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

class SegmentPlans : public media::test::StandInEngineCase {
 protected:
  Result<media::SharedPlan, ApiError> load(std::optional<double> duration, std::int64_t start = 0) {
    return rt.run(load_segment_plan(state, kHash, 1, start, duration));
  }
};

TEST_F(SegmentPlans, RangeReadsAreBoundedAndCollectedAcrossEngineReads) {
  fe::set_file(3 * (1 << 20) + 5, "show/file.mkv");
  // The open's own window reaches the engine once an ask without one found no metadata.
  fe::metadata_only_with_wait(true);
  auto source = rt.run(open_keyframe_source(state, kHash, 2, 350ms));
  ASSERT_TRUE(source);
  ASSERT_EQ(fe::counters().opens.size(), 2u);
  EXPECT_EQ(fe::counters().opens.front().wait_ms, 0);
  auto open = fe::counters().opens.back();
  EXPECT_EQ(open.index, 2);
  EXPECT_EQ(open.start, 0);
  EXPECT_TRUE(open.keep_tail);
  EXPECT_EQ(open.wait_ms, 350);
  EXPECT_TRUE(open.with_cancel);

  // 2 MiB from just below the first MiB: three engine reads, the bytes as the file has them.
  auto got = rt.run(read_keyframe_range(*source, 1000, 1000 + (2u << 20) - 1));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u << 20);
  bool same = true;
  for (std::size_t i = 0; i < got->size(); ++i) same = same && (*got)[i] == (1000 + i) % 251;
  EXPECT_TRUE(same);
  // Cut at the end of the file; empty at or past it; refused above 16 MiB.
  const std::uint64_t size = 3 * (1 << 20) + 5;
  EXPECT_EQ(rt.run(read_keyframe_range(*source, size - 3, size + 100))->size(), 3u);
  EXPECT_TRUE(rt.run(read_keyframe_range(*source, size, size + 10))->empty());
  EXPECT_FALSE(rt.run(read_keyframe_range(*source, 0, 16u << 20)));
  EXPECT_FALSE(rt.run(read_keyframe_range(*source, 10, 9)));

  // Not a container: one head read, then failure.
  const auto reads_before = fe::counters().read_offsets.size();
  EXPECT_FALSE(rt.run(read_keyframes(*source)));
  EXPECT_EQ(fe::counters().read_offsets.size(), reads_before + 1);
  EXPECT_EQ(fe::counters().read_offsets.back(), 0u);
  source.reset();
  EXPECT_TRUE(streams_closed());
}

TEST_F(SegmentPlans, EveryWayOutClosesTheStreamAndFallsBack) {
  fe::set_file(1 << 20, "show/file.mkv");
  // No keyframes in the file, a known duration: the uniform plan, not stored.
  auto uniform = load(10.0);
  ASSERT_TRUE(uniform) << uniform.error().message;
  EXPECT_FALSE((*uniform)->indexed);
  EXPECT_EQ(media::segment_plan_to_json(**uniform),
            media::segment_plan_to_json(media::plan_uniform_segments(10)));
  EXPECT_TRUE(streams_closed());
  EXPECT_EQ(state->plan_cache->size(), 0u);

  // Neither keyframes nor a duration: 504.
  auto none = load(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 504);
  EXPECT_EQ(none.error().message, "Timed out waiting for media metadata");
  EXPECT_TRUE(streams_closed());

  // Longer than 48 h: 422 with the limit in the message; 48 h itself plans.
  auto too_long = load(172800.5);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().status, 422);
  EXPECT_EQ(too_long.error().message, "media duration 172800.5 s is above the 48 h limit");
  EXPECT_TRUE(load(172800.0));
  EXPECT_TRUE(streams_closed());

  // Reads that hang inside the engine: the short limit passes, the uniform
  // plan answers, and dropping the source cancels the read so the stream
  // closes.
  fe::hold(fe::Hold::reads, true);
  auto late = load(30.0);
  ASSERT_TRUE(late);
  EXPECT_FALSE((*late)->indexed);
  EXPECT_TRUE(streams_closed());
  fe::hold(fe::Hold::reads, false);

  // The open fails: no stream, the uniform plan.
  fe::Reply no_metadata;
  no_metadata.status = 3;
  no_metadata.error = "no metadata within wait window";
  fe::set_reply("open", no_metadata);
  auto no_open = load(8.0);
  ASSERT_TRUE(no_open);
  EXPECT_FALSE((*no_open)->indexed);
  EXPECT_EQ(fe::counters().opens.back().wait_ms, 350);
  // A start past 0 or an unknown duration allows the longer limit.
  (void)load(8.0, 12);
  EXPECT_EQ(fe::counters().opens.back().wait_ms, 1500);
}

TEST_F(SegmentPlans, StoredPlansComeBackAfterARestartAndBadOnesAreMissed) {
  auto indexed = media::plan_segments_from_keyframes({2, 4, 8, 12.5, 16}, 20);
  ASSERT_TRUE(indexed);
  auto plan = std::make_shared<const media::SegmentPlan>(*indexed);
  rt.run(persist_segment_plan(state, plan_key(kHash, 1), plan));
  EXPECT_EQ(state->plan_cache->find(plan_key(kHash, 1)), plan);

  // A new handler state over the same table: the plan, without the engine.
  state = make_state();
  fe::set_file(1 << 20, "show/file.mkv");
  const auto opens = fe::counters().opens.size();
  auto again = load(20.0);
  ASSERT_TRUE(again);
  EXPECT_EQ(media::segment_plan_to_json(**again), media::segment_plan_to_json(*plan));
  EXPECT_EQ(fe::counters().opens.size(), opens);
  EXPECT_TRUE(state->plan_cache->find(plan_key(kHash, 1)));

  // Stored texts that must not be used: the loader goes on to index the file.
  media::SegmentPlan short_plan = media::plan_uniform_segments(1);
  const std::string bad[] = {
      media::segment_plan_to_json(short_plan),  // total 1.0
      "{\"total_duration_sec\":20,\"target_duration_sec\":4,\"indexed\":true}",
      "not json",
      std::string(kLongestStoredPlanText + 1, ' '),
      "{\"total_duration_sec\":200000,\"target_duration_sec\":4,\"indexed\":true,\"segments\":[]}",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text.substr(0, 60));
    ASSERT_TRUE(save_keyframe_plan(*db, plan_key(kHash, 1), text));
    state = make_state();
    const auto before = fe::counters().opens.size();
    auto got = load(20.0);
    ASSERT_TRUE(got);
    EXPECT_FALSE((*got)->indexed);
    EXPECT_EQ(fe::counters().opens.size(), before + 1);
  }
}

TEST_F(SegmentPlans, PlanTaskWaitsForItsSessionAndNeverOutlivesIt) {
  fe::set_file(1 << 20, "show/file.mkv");
  // A stopped session: no stream is ever opened.
  std::atomic<bool> stopped{true};
  PlanTaskSession session{kHash, [&stopped] { return stopped.load(); }};
  const auto opens = fe::counters().opens.size();
  rt.run(plan_task(state, session, 1, 10.0, PlanTaskTiming{1ms, 1500ms}));
  EXPECT_EQ(fe::counters().opens.size(), opens);

  // A running one: the file is read (it has no keyframes, so nothing is
  // stored) and the stream closes.
  stopped = false;
  std::atomic<int> asked{0};
  PlanTaskSession running{kHash, [&] {
                            ++asked;
                            return stopped.load();
                          }};
  spawn_plan_task(state, running, 1, 10.0, PlanTaskTiming{1ms, 1500ms});
  EXPECT_TRUE(corvanta::testing::eventually([&] { return asked.load() >= 1; }));
  EXPECT_TRUE(corvanta::testing::eventually([&] { return fe::counters().opens.size() == opens + 1; }));
  EXPECT_TRUE(streams_closed());
  EXPECT_EQ(state->plan_cache->size(), 0u);
  auto stored = load_keyframe_plan(*db, plan_key(kHash, 1));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(*stored);

  // The handler state gone before the delay ends: the task ends quietly.
  std::weak_ptr<const AppState> weak = state;
  auto task = rt.start(plan_task(weak, running, 1, 10.0, PlanTaskTiming{50ms, 1500ms}));
  state.reset();
  task.get();
  EXPECT_EQ(fe::counters().opens.size(), opens + 1);
}

TEST_F(SegmentPlans, ShutdownEndsAPlanTaskStillWaiting) {
  fe::set_file(1 << 20, "show/file.mkv");
  PlanTaskSession running{kHash, [] { return false; }};
  const auto opens = fe::counters().opens.size();
  auto task = rt.start(plan_task(state, running, 1, 10.0, PlanTaskTiming{60s, 1500ms}));
  state->hls->stopping.cancel();
  // Its pending timer would have held the process that long after SIGTERM.
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fe::counters().opens.size(), opens);
}

}  // namespace
}  // namespace corvanta::decoder

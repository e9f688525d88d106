// The planners, the plan's JSON form and the plan cache, on the cases that
// pin their rules down.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "keyframes/mod.hpp"
#include "keyframes/plan_cache.hpp"

namespace corvanta::media {
namespace {

using Spans = std::vector<std::tuple<std::uint64_t, double, double>>;

Spans spans_of(const SegmentPlan& plan) {
  Spans out;
  for (const auto& s : plan.segments) out.emplace_back(s.index, s.start_sec, s.duration_sec);
  return out;
}

TEST(SegmentPlanners, UniformSpans) {
  struct Case {
    double d;
    Spans spans;
    std::uint64_t target;
    double total;
  } cases[] = {
      {10, {{0, 0, 1}, {1, 1, 4}, {2, 5, 4}, {3, 9, 1}}, 4, 10},
      {5, {{0, 0, 1}, {1, 1, 4}}, 4, 5},
      {1.5, {{0, 0, 1.5}}, 2, 1.5},
      {0.2, {{0, 0, 1}}, 1, 1},
      {std::nan(""), {{0, 0, 1}}, 1, 1},
      {9.75, {{0, 0, 1}, {1, 1, 4}, {2, 5, 4.75}}, 5, 9.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    auto plan = plan_uniform_segments(c.d);
    EXPECT_EQ(spans_of(plan), c.spans);
    EXPECT_EQ(plan.target_duration_sec, c.target);
    EXPECT_EQ(plan.total_duration_sec, c.total);
    EXPECT_FALSE(plan.indexed);
  }
  auto p = plan_uniform_segments(9.85);
  ASSERT_EQ(p.segments.size(), 4u);
  EXPECT_EQ(p.segments[3].start_sec, 9);
  EXPECT_NEAR(p.segments[3].duration_sec, 0.85, 1e-9);

  // 48 h plans (within the span limit); more is the duration error.
  auto longest = plan_uniform_segments_checked(172800);
  ASSERT_TRUE(std::holds_alternative<SegmentPlan>(longest));
  EXPECT_TRUE(plan_is_usable(std::get<SegmentPlan>(longest)));
  auto over = plan_uniform_segments_checked(172800.5);
  ASSERT_TRUE(std::holds_alternative<PlanTooLong>(over));
  EXPECT_EQ(plan_too_long_message(std::get<PlanTooLong>(over).duration_sec),
            "media duration 172800.5 s is above the 48 h limit");
  EXPECT_EQ(plan_too_long_message(200000), "media duration 200000 s is above the 48 h limit");
  EXPECT_TRUE(std::holds_alternative<SegmentPlan>(plan_uniform_segments_checked(INFINITY)));
}

TEST(SegmentPlanners, KeyframeSpans) {
  auto plan = plan_segments_from_keyframes({11.5, 0.0, 7.5, 2.005, 3.0, 2.0}, 12);
  ASSERT_TRUE(plan);
  EXPECT_EQ(spans_of(*plan), (Spans{{0, 0, 2}, {1, 2, 5.5}, {2, 7.5, 4.5}}));
  EXPECT_EQ(plan->target_duration_sec, 6u);
  EXPECT_TRUE(plan->indexed);
  EXPECT_EQ(plan->total_duration_sec, 12);

  // A 40 s gap in a 60 s file: no span may be above 25 s.
  EXPECT_FALSE(plan_segments_from_keyframes({2, 6, 10, 50, 55}, 60));
  // Out-of-range durations and empty lists.
  EXPECT_FALSE(plan_segments_from_keyframes({}, 60));
  EXPECT_FALSE(plan_segments_from_keyframes({1}, 0.5));
  EXPECT_FALSE(plan_segments_from_keyframes({1}, NAN));
  EXPECT_FALSE(plan_segments_from_keyframes({1}, 172800.5));
  // Only unusable keyframes: one span over the whole file.
  auto whole = plan_segments_from_keyframes({NAN, -3, 0.01, 9.5}, 10);
  ASSERT_TRUE(whole);
  EXPECT_EQ(spans_of(*whole), (Spans{{0, 0, 10}}));
  // A keyframe within 0.8 s of the end is no cut.
  EXPECT_EQ(spans_of(*plan_segments_from_keyframes({1.5}, 2.5)), (Spans{{0, 0, 1.5}, {1, 1.5, 1}}));
  EXPECT_EQ(spans_of(*plan_segments_from_keyframes({1.8}, 2.5)), (Spans{{0, 0, 2.5}}));

  // Keyframes every 2 s over 48 h: 4 s spans, within the span limit.
  std::vector<double> every_two;
  for (double t = 2; t < 172800; t += 2) every_two.push_back(t);
  auto day = plan_segments_from_keyframes(every_two, 172800);
  ASSERT_TRUE(day);
  EXPECT_LE(day->segments.size(), kMostPlanSpans);
}

TEST(SegmentPlanners, IndexOutcomes) {
  KeyframeIndex index{{2, 6, 10}, 14.0};
  // The known duration wins; without it the container's counts.
  auto known = plan_from_keyframe_index(index, 12.0);
  ASSERT_TRUE(known);
  EXPECT_EQ(std::get<SegmentPlan>(*known).total_duration_sec, 12);
  auto container = plan_from_keyframe_index(index, std::nullopt);
  EXPECT_EQ(std::get<SegmentPlan>(*container).total_duration_sec, 14);
  EXPECT_TRUE(std::get<SegmentPlan>(*container).indexed);
  EXPECT_EQ(std::get<SegmentPlan>(*plan_from_keyframe_index(index, -1.0)).total_duration_sec, 14);
  // No duration anywhere: nothing; reading failed: uniform from the known one.
  EXPECT_FALSE(plan_from_keyframe_index(std::nullopt, std::nullopt));
  EXPECT_FALSE(plan_from_keyframe_index(KeyframeIndex{{2}, std::nullopt}, 0.0));
  auto failed = plan_from_keyframe_index(std::nullopt, 10.0);
  EXPECT_FALSE(std::get<SegmentPlan>(*failed).indexed);
  // Keyframes the planner refuses: uniform; a duration above 48 h: the error.
  auto gap = plan_from_keyframe_index(KeyframeIndex{{2, 50}, std::nullopt}, 60.0);
  EXPECT_FALSE(std::get<SegmentPlan>(*gap).indexed);
  EXPECT_TRUE(std::holds_alternative<PlanTooLong>(*plan_from_keyframe_index(index, 172801.0)));
}

TEST(SegmentPlanJson, KeyOrderRoundTripAndStrictReading) {
  auto plan = *plan_segments_from_keyframes({2, 7.5}, 12);
  const std::string text = segment_plan_to_json(plan);
  EXPECT_EQ(text,
            "{\"total_duration_sec\":12.0,\"target_duration_sec\":6,\"indexed\":true,\"segments\":["
            "{\"index\":0,\"start_sec\":0.0,\"duration_sec\":2.0},"
            "{\"index\":1,\"start_sec\":2.0,\"duration_sec\":5.5},"
            "{\"index\":2,\"start_sec\":7.5,\"duration_sec\":4.5}]}");
  auto back = segment_plan_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(segment_plan_to_json(*back), text);
  // Unknown keys are ignored; integers read as seconds.
  auto extra = segment_plan_from_json(
      "{\"x\":1,\"total_duration_sec\":5,\"target_duration_sec\":5,\"indexed\":false,"
      "\"segments\":[{\"index\":0,\"start_sec\":0,\"duration_sec\":5,\"y\":[]}]}");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->segments.size(), 1u);
  for (const char* bad : {
           "{\"total_duration_sec\":5,\"target_duration_sec\":5,\"indexed\":false}",
           "{\"total_duration_sec\":5,\"target_duration_sec\":-5,\"indexed\":false,\"segments\":[]}",
           "{\"total_duration_sec\":5,\"target_duration_sec\":5.5,\"indexed\":false,\"segments\":[]}",
           "{\"total_duration_sec\":\"5\",\"target_duration_sec\":5,\"indexed\":false,\"segments\":[]}",
           "{\"total_duration_sec\":5,\"target_duration_sec\":5,\"indexed\":0,\"segments\":[]}",
           "{\"total_duration_sec\":5,\"target_duration_sec\":5,\"indexed\":false,\"segments\":[{\"index\":0}]}",
           "[]", "", "{"}) {
    EXPECT_FALSE(segment_plan_from_json(bad)) << bad;
  }
}

TEST(PlanCache, HoldsAtMost256AndReplacesAKeyInPlace) {
  PlanCache cache;
  auto plan = [](double d) { return std::make_shared<const SegmentPlan>(plan_uniform_segments(d)); };
  for (int i = 0; i < 256; ++i) cache.insert("h:" + std::to_string(i), plan(10));
  EXPECT_EQ(cache.size(), 256u);
  // A key already held: replaced, the other 255 stay.
  auto fresh = plan(20);
  cache.insert("h:7", fresh);
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.find("h:7"), fresh);
  int kept = 0;
  for (int i = 0; i < 256; ++i) kept += cache.find("h:" + std::to_string(i)) != nullptr;
  EXPECT_EQ(kept, 256);
  // A new key: one other entry goes first.
  cache.insert("h:new", plan(30));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_TRUE(cache.find("h:new"));
  EXPECT_FALSE(cache.find("absent"));
}

}  // namespace
}  // namespace corvanta::media

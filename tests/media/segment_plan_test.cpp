/*
 * Checks the helpers that read a finished segment plan: how many spans have started by a time, the
 * longest span, and whether a plan is within bounds.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "keyframes/segment_plan.hpp"

namespace corvanta::media {
namespace {

std::vector<SegmentSpan> spans_at(std::initializer_list<double> starts) {
  std::vector<SegmentSpan> out;
  for (double s : starts) out.push_back({out.size(), s, 1});
  return out;
}

TEST(SegmentPlanSpans, CountsSpansStartedAtATime) {
  auto spans = spans_at({0, 1, 5});
  EXPECT_EQ(spans_started_at(spans, 4.9), 2u);
  EXPECT_EQ(spans_started_at(spans, 5), 3u);
  EXPECT_EQ(spans_started_at(spans, -1), 0u);
  // 4.9995 is half a millisecond short of the span at 5, which the tolerance already counts as
  // started.
  EXPECT_EQ(spans_started_at_with_tolerance(spans, 4.9995), 3u);
  EXPECT_EQ(spans_started_at({}, 3), 0u);
}

TEST(SegmentPlanSpans, LongestSpanIgnoresNaNAndKeepsTheFloor) {
  std::vector<SegmentSpan> spans{{0, 0, 2.5}, {1, 2.5, std::nan("")}, {2, 3, 6.25}};
  EXPECT_DOUBLE_EQ(max_span_duration(spans, 1), 6.25);
  EXPECT_DOUBLE_EQ(max_span_duration({}, 1), 1);
}

TEST(SegmentPlanSpans, StoredPlansAreTrustedOnlyWithinBounds) {
  SegmentPlan plan;
  plan.total_duration_sec = 172800;
  EXPECT_TRUE(plan_is_usable(plan));
  plan.total_duration_sec = 172800.5;
  EXPECT_FALSE(plan_is_usable(plan));
  plan.total_duration_sec = std::nan("");
  EXPECT_FALSE(plan_is_usable(plan));
  // The duration returns to a good value first, so the refusal below comes from the segments.
  plan.total_duration_sec = 10;
  plan.segments.resize(43203);
  EXPECT_FALSE(plan_is_usable(plan));
}

}  // namespace
}  // namespace corvanta::media

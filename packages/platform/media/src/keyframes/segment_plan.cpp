/*
 * Looks up spans by time, measures the longest one and bounds a plan's size.
 */
#include "keyframes/segment_plan.hpp"

#include <algorithm>
#include <cmath>

namespace corvanta::media {

std::size_t spans_started_at(const std::vector<SegmentSpan>& spans, double t) {
  // For starts 0, 1, 5 and t = 1 this points at the third span, so the count is 2. Unsorted starts
  // would break the search.
  auto it = std::upper_bound(spans.begin(), spans.end(), t,
                             [](double value, const SegmentSpan& s) { return value < s.start_sec; });
  return static_cast<std::size_t>(it - spans.begin());
}

std::size_t spans_started_at_with_tolerance(const std::vector<SegmentSpan>& spans, double t) {
  return spans_started_at(spans, t + 0.001);
}

double max_span_duration(const std::vector<SegmentSpan>& spans, double floor) {
  double best = floor;
  for (const auto& s : spans)
    if (!std::isnan(s.duration_sec) && s.duration_sec > best) best = s.duration_sec;
  return best;
}

bool plan_is_usable(const SegmentPlan& plan) {
  // NaN would fail the comparison anyway; isfinite also refuses negative infinity.
  return std::isfinite(plan.total_duration_sec) && plan.total_duration_sec <= kLongestPlannableSec &&
         plan.segments.size() <= kMostPlanSpans;
}

}  // namespace corvanta::media

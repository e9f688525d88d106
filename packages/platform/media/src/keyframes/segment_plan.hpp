#pragma once
// The HLS segment plan: a fixed list of segments known before ffmpeg has
// produced any of them. Spans are ordered by index; each starts where the
// previous one ends and the first starts at 0.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanta::media {

struct SegmentSpan {
  std::uint64_t index = 0;
  double start_sec = 0;
  double duration_sec = 0;
};

struct SegmentPlan {
  double total_duration_sec = 0;
  std::uint64_t target_duration_sec = 1;
  bool indexed = false;
  std::vector<SegmentSpan> segments;
};

}  // namespace corvanta::media

namespace corvanta::media {

inline constexpr double kLongestPlannableSec = 172800.0;  // 48 h
inline constexpr std::size_t kMostPlanSpans = 43202;

// Number of spans whose start is at or before t (binary search; the starts rise).
std::size_t spans_started_at(const std::vector<SegmentSpan>& spans, double t);
// The same for t + 1 ms, so a time written with rounding still counts.
std::size_t spans_started_at_with_tolerance(const std::vector<SegmentSpan>& spans, double t);
// The longest span's duration, at least floor; NaN durations are ignored.
double max_span_duration(const std::vector<SegmentSpan>& spans, double floor);
// A plan read back from storage is trusted only within these bounds.
bool plan_is_usable(const SegmentPlan& plan);

}  // namespace corvanta::media

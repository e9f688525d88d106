/*
 * Turns keyframe times or a bare duration into a list of contiguous spans, and writes and reads
 * such a plan as JSON. plan_from_keyframe_index settles the duration first, then tries the
 * keyframe planner and falls back to uniform spans when that planner gives none. Both planners
 * collect spans through append and finish in make_plan, which derives the target duration. No
 * state is shared between calls.
 */
#include "keyframes/mod.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"

namespace corvanta::media {

namespace {

constexpr double kFirstSpanMin = 1.0;
constexpr double kLaterSpanMin = 4.0;
constexpr double kTailGuard = 0.8;
constexpr double kKeyframeFloor = 0.05;
constexpr double kLastSpanThreshold = 0.01;
constexpr double kMergeDistance = 0.01;
constexpr double kLongPlanSec = 30.0;
constexpr double kLongestSpanSec = 25.0;
constexpr double kShortestPlannable = 0.5;

std::uint64_t target_of(const std::vector<SegmentSpan>& spans) {
  const double longest = std::ceil(max_span_duration(spans, 1.0));
  // Converting a double of 2^64 or more to uint64 is undefined, so such values, infinity included,
  // become the maximum before the cast.
  if (!(longest < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(longest));
}

SegmentPlan make_plan(std::vector<SegmentSpan> spans, double d, bool indexed) {
  SegmentPlan plan;
  plan.total_duration_sec = d;
  plan.target_duration_sec = target_of(spans);
  plan.indexed = indexed;
  plan.segments = std::move(spans);
  return plan;
}

// The index is the list's size before the push, so spans number themselves 0, 1, 2 in the order
// appended.
void append(std::vector<SegmentSpan>& spans, double start, double duration) {
  spans.push_back(SegmentSpan{spans.size(), start, duration});
}

std::string plain_decimal(double v) {
  // Fixed notation of the largest double takes 309 digits, so 400 bytes hold any finite value.
  // With no precision given, to_chars writes the shortest exact form: 48, not 48.000000.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

bool is_unsigned(const nlohmann::json& v) { return v.is_number_unsigned(); }
// Whole numbers pass too, so a start written as 4 is read like 4.0.
bool is_float(const nlohmann::json& v) { return v.is_number(); }

std::optional<SegmentSpan> span_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  auto index = v.find("index");
  auto start = v.find("start_sec");
  auto duration = v.find("duration_sec");
  if (index == v.end() || start == v.end() || duration == v.end()) return std::nullopt;
  if (!is_unsigned(*index) || !is_float(*start) || !is_float(*duration)) return std::nullopt;
  return SegmentSpan{index->get<std::uint64_t>(), start->get<double>(), duration->get<double>()};
}

}  // namespace

std::string plan_too_long_message(double duration_sec) {
  return "media duration " + plain_decimal(duration_sec) + " s is above the " +
         plain_decimal(kLongestPlannableSec / 3600) + " h limit";
}

std::optional<SegmentPlan> plan_segments_from_keyframes(std::vector<double> keyframes, double d) {
  if (keyframes.empty() || !std::isfinite(d) || d > kLongestPlannableSec || d <= kShortestPlannable)
    return std::nullopt;
  // NaN must go before the sort, whose ordering it would break. Times near 0 or inside the last
  // 0.8 s cannot become cuts.
  std::erase_if(keyframes, [d](double k) {
    return !(std::isfinite(k) && k > kKeyframeFloor && k < d - kTailGuard);
  });
  std::sort(keyframes.begin(), keyframes.end());
  std::vector<double> kept;
  kept.reserve(keyframes.size());
  // Each time is compared with the last one kept, not the last one seen: 1.000, 1.006, 1.012 keeps
  // the first and third.
  for (double k : keyframes)
    if (kept.empty() || k - kept.back() >= kMergeDistance) kept.push_back(k);

  std::vector<SegmentSpan> spans;
  double a = 0;
  // Greedy cut: a keyframe too close to the previous cut is passed over and its time joins the
  // running span. With d = 10 and keyframes 0.5, 2, 4, 7, 9.5, the filter drops 9.5, the cuts fall
  // at 2 and 7, and the spans last 2, 5 and 3 s.
  for (double k : kept) {
    const double least = spans.empty() ? kFirstSpanMin : kLaterSpanMin;
    if (d - k >= kTailGuard && k - a >= least) {
      append(spans, a, k - a);
      a = k;
    }
    if (spans.size() > kMostPlanSpans) return std::nullopt;
  }
  if (d - a > kLastSpanThreshold || spans.empty()) append(spans, a, std::max(d - a, kKeyframeFloor));
  // Checked again because the closing span may have pushed the count over the limit.
  if (spans.size() > kMostPlanSpans) return std::nullopt;
  // Files up to 30 s may have one long span, so 28 s without a usable keyframe is still a plan. In
  // a longer file a gap above 25 s rejects the plan.
  if (d > kLongPlanSec) {
    for (const auto& s : spans)
      if (s.duration_sec > kLongestSpanSec) return std::nullopt;
  }
  return make_plan(std::move(spans), d, true);
}

SegmentPlan plan_uniform_segments(double x) {
  const double d = std::isfinite(x) && x > 1 ? x : 1;
  std::vector<SegmentSpan> spans;
  double b = 0;
  // 1.8 is the first span plus the 0.8 s tail guard; anything shorter stays one span.
  if (d >= 1.8) {
    append(spans, 0, kFirstSpanMin);
    b = kFirstSpanMin;
  }
  // A full span is cut when at least 0.8 s remains after it. 10 s gives 1, 4, 4, 1; 9.5 s gives 1,
  // 4, 4.5. The span count grows with d, and at 48 h it is 43201, within kMostPlanSpans.
  while (d >= b + kLaterSpanMin + kTailGuard) {
    append(spans, b, kLaterSpanMin);
    b += kLaterSpanMin;
  }
  if (d - b > kLastSpanThreshold || spans.empty()) append(spans, b, std::max(d - b, kKeyframeFloor));
  return make_plan(std::move(spans), d, false);
}

std::variant<SegmentPlan, PlanTooLong> plan_uniform_segments_checked(double x) {
  // NaN and infinity pass through to the uniform planner, which plans 1 s for them.
  if (std::isfinite(x) && x > kLongestPlannableSec) return PlanTooLong{x};
  return plan_uniform_segments(x);
}

std::optional<std::variant<SegmentPlan, PlanTooLong>> plan_from_keyframe_index(
    const std::optional<KeyframeIndex>& index, std::optional<double> known_duration) {
  const bool known_counts = known_duration && std::isfinite(*known_duration) && *known_duration > 0;
  double d = 0;
  if (known_counts) {
    d = *known_duration;
  } else if (index && index->container_duration && std::isfinite(*index->container_duration) &&
             *index->container_duration > 0) {
    d = *index->container_duration;
  } else {
    return std::nullopt;
  }
  // Tested before the keyframe planner, which answers none for an overlong file just as for
  // unusable keyframes; here the two must stay apart.
  if (d > kLongestPlannableSec) return PlanTooLong{d};
  if (!index || index->keyframes.empty()) return plan_uniform_segments_checked(d);
  if (auto plan = plan_segments_from_keyframes(index->keyframes, d)) return std::move(*plan);
  return plan_uniform_segments_checked(d);
}

std::string segment_plan_to_json(const SegmentPlan& plan) {
  // ordered_json keeps insertion order, so the order of the assignments below is the key order of
  // the text.
  nlohmann::ordered_json spans = nlohmann::ordered_json::array();
  for (const auto& s : plan.segments) {
    nlohmann::ordered_json span;
    span["index"] = s.index;
    span["start_sec"] = s.start_sec;
    span["duration_sec"] = s.duration_sec;
    spans.push_back(std::move(span));
  }
  nlohmann::ordered_json out;
  out["total_duration_sec"] = plan.total_duration_sec;
  out["target_duration_sec"] = plan.target_duration_sec;
  out["indexed"] = plan.indexed;
  out["segments"] = std::move(spans);
  return out.dump();
}

// Checks presence and types, not values; the limits on total duration and span count are those of
// plan_is_usable.
std::optional<SegmentPlan> segment_plan_from_json(std::string_view text) {
  auto read = read_json(text);
  if (!read || !read->is_object()) return std::nullopt;
  const nlohmann::json& doc = *read;
  auto total = doc.find("total_duration_sec");
  auto target = doc.find("target_duration_sec");
  auto indexed = doc.find("indexed");
  auto segments = doc.find("segments");
  if (total == doc.end() || target == doc.end() || indexed == doc.end() || segments == doc.end())
    return std::nullopt;
  if (!is_float(*total) || !is_unsigned(*target) || !indexed->is_boolean() || !segments->is_array())
    return std::nullopt;
  SegmentPlan plan;
  plan.total_duration_sec = total->get<double>();
  plan.target_duration_sec = target->get<std::uint64_t>();
  plan.indexed = indexed->get<bool>();
  // The count comes from the text, so the memory reserved up front is capped. A longer list is
  // still read in full.
  plan.segments.reserve(std::min<std::size_t>(segments->size(), kMostPlanSpans + 1));
  for (const auto& v : *segments) {
    auto span = span_from_json(v);
    if (!span) return std::nullopt;
    plan.segments.push_back(*span);
  }
  return plan;
}

}  // namespace corvanta::media

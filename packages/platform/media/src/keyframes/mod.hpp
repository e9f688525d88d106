#pragma once
// Segment planners: spans cut at the file's keyframes (an indexed plan), or
// uniform 4-second spans from the duration alone; the plan's JSON form; and
// the choice between them once the keyframe index is read.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keyframes/keyframe_walk.hpp"
#include "keyframes/segment_plan.hpp"

namespace corvanta::media {

// The longest plannable duration was passed.
struct PlanTooLong {
  double duration_sec = 0;
};

// "media duration <d> s is above the 48 h limit", numbers in plain decimals.
std::string plan_too_long_message(double duration_sec);

// Spans cut at keyframes (seconds, any order) of a file of d seconds: first
// span at least 1 s, later ones at least 4 s, nothing within 0.8 s of the
// end. None when the list is empty, d is out of range (above 48 h, or at most
// 0.5 s), or the spans are too many or too long (above 25 s in a plan of more
// than 30 s).
std::optional<SegmentPlan> plan_segments_from_keyframes(std::vector<double> keyframes, double d);

// 1 s, then 4 s spans, the last one taking the rest; d below 1 s, NaN or
// infinite plans 1 s.
SegmentPlan plan_uniform_segments(double x);

// plan_uniform_segments, or PlanTooLong above 48 h.
std::variant<SegmentPlan, PlanTooLong> plan_uniform_segments_checked(double x);

// The plan for a file once its keyframes were read (none: reading failed or
// timed out). The known duration wins over the container's; none when
// neither is there.
std::optional<std::variant<SegmentPlan, PlanTooLong>> plan_from_keyframe_index(
    const std::optional<KeyframeIndex>& index, std::optional<double> known_duration);

// {"total_duration_sec","target_duration_sec","indexed","segments":[{"index",
// "start_sec","duration_sec"}]} in this key order.
std::string segment_plan_to_json(const SegmentPlan& plan);
// Every key required, unknown keys ignored; none for any other text.
std::optional<SegmentPlan> segment_plan_from_json(std::string_view text);

}  // namespace corvanta::media

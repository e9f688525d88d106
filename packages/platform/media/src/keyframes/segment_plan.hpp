#pragma once
// The HLS segment plan: a fixed list of segments known before ffmpeg has
// produced any of them. Spans are ordered by index; each starts where the
// previous one ends and the first starts at 0.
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

#pragma once
// Shared by the keyframe walker targets: the input is a file; the walk reads
// it through the same range rules as the engine reader, then plans from it.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "keyframes/keyframe_walk.hpp"
#include "keyframes/mod.hpp"

namespace corvanta::media::fuzz {

inline void walk_and_plan(std::span<const std::uint8_t> file) {
  int reads = 0;
  auto index = run_keyframe_walk(file.size(), [&](const RangeRequest& r) {
    // The walk never asks for more than one bounded range at a time, and
    // needs only a handful of them.
    if (r.last < r.first || r.last - r.first >= kKeyframeRangeMax) std::abort();
    if (++reads > 80) std::abort();
    return read_memory_range(file, r.first, r.last);
  });
  (void)plan_from_keyframe_index(index, 600.0);
  (void)plan_from_keyframe_index(index, std::nullopt);
}

}  // namespace corvanta::media::fuzz

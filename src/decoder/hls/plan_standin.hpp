/*
 * Builds a uniform segment plan from the known duration alone, in memory, and gives the background
 * plan task an empty body.
 */
#pragma once
// Stand-in for the segment-plan loader until it is merged; removed then.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "keyframes/segment_plan.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::media {
using SharedPlan = std::shared_ptr<const SegmentPlan>;
}

namespace corvanta::decoder {

inline boost::asio::awaitable<Result<media::SharedPlan, ApiError>> load_segment_plan(
    SharedAppState, std::string, std::uint32_t, std::int64_t, std::optional<double> d) {
  if (!d || !(*d > 0)) co_return err(api_error(504, "Timed out waiting for media metadata"));
  media::SegmentPlan p;
  p.total_duration_sec = *d;
  double t = 0;
  std::uint64_t i = 0;
  // The first segment lasts 1 s and the later ones 4 s, the last cut to what remains: 10 s gives
  // 1, 4, 4, 1. The 1e-9 margin keeps rounding drift in t from adding a sliver at the end.
  while (t < *d - 1e-9) {
    double len = std::min(i == 0 ? 1.0 : 4.0, *d - t);
    p.segments.push_back({i++, t, len});
    t += len;
  }
  p.target_duration_sec = 4;
  co_return media::SharedPlan(std::make_shared<media::SegmentPlan>(std::move(p)));
}

struct PlanTaskSession {
  std::string hash;
  std::function<bool()> stopped;
};

inline void spawn_plan_task(SharedAppState, PlanTaskSession, std::uint32_t, std::optional<double>) {}

}  // namespace corvanta::decoder

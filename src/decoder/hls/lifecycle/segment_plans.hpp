#pragma once
// The segment plan of an HLS session: from memory, from the keyframe_plans
// table, from the file's keyframes (stored once found), or uniform from the
// known duration. A session that had to start with a uniform plan can ask
// for a background task that indexes the file later for the next session.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "keyframes/plan_cache.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

inline constexpr std::size_t kLongestStoredPlanText = 5530880;
inline constexpr std::chrono::milliseconds kPlanLimitFromStart{350};
inline constexpr std::chrono::milliseconds kPlanLimitOtherwise{1500};

// "<hash as given>:<1-based file index>".
std::string plan_key(std::string_view hash, std::uint32_t file_index);

// The plan of a file for a session starting at `start` seconds. Errors: 422
// with the 48 h message for a longer duration; 504 "Timed out waiting for
// media metadata" when no plan and no duration could be found.
boost::asio::awaitable<Result<media::SharedPlan, ApiError>> load_segment_plan(
    SharedAppState state, std::string hash, std::uint32_t file_index, std::int64_t start,
    std::optional<double> known_duration);

// Stores the plan in the table (a failure is ignored) and then in memory.
boost::asio::awaitable<void> persist_segment_plan(SharedAppState state, std::string key,
                                                  media::SharedPlan plan);

// What the background plan task reads of its HLS session. `stopped` should
// hold the session only weakly and answer true once it is stopped or gone.
struct PlanTaskSession {
  std::string hash;
  std::function<bool()> stopped;
};

struct PlanTaskTiming {
  std::chrono::milliseconds delay{12000};
  std::chrono::milliseconds limit{1500};
};

// Waits `delay` (ended early by shutdown, which ends the task), then indexes
// the file and stores an indexed plan, unless the session stopped meanwhile. Never changes the running session's plan.
// Holds the handler state only weakly while it waits.
boost::asio::awaitable<void> plan_task(std::weak_ptr<const AppState> state,
                                       PlanTaskSession session, std::uint32_t file_index,
                                       std::optional<double> known_duration,
                                       PlanTaskTiming timing = {});

// Starts plan_task detached on the runtime of the torrent operations.
void spawn_plan_task(SharedAppState state, PlanTaskSession session, std::uint32_t file_index,
                     std::optional<double> known_duration, PlanTaskTiming timing = {});

}  // namespace corvanta::decoder

#pragma once
// The wait of a start that made room in a spent HLS budget: a unit comes
// back only once the session that gave way has its ffmpeg reaped, so the
// newcomer waits for it, for a while. Who gives way is hls/give_way.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "async/cancel.hpp"
#include "hls/budget.hpp"
#include "hls/session.hpp"

namespace corvanta::media {

// How long a new session waits for a unit given back.
inline constexpr std::chrono::seconds kFreeUnitWait{kHlsBusyRetrySeconds};

// true once a unit is free for `client`, false when `deadline` passes or
// `stop` is raised first.
boost::asio::awaitable<bool> wait_for_free_unit(const HlsBudget& budget, std::string client,
                                                Clock::time_point deadline, async::CancelToken stop = {});

}  // namespace corvanta::media

#pragma once
// Who gives way when the HLS budget is spent. A client below its own share
// but holding fewer units than another takes the least recently used
// session of the clients holding the most; a unit comes back only once that
// session's ffmpeg is reaped, so the newcomer waits for it, for a while.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "hls/budget.hpp"
#include "hls/session.hpp"

namespace corvanta::media {

// How long a new session waits for a unit given back.
inline constexpr std::chrono::seconds kFreeUnitWait{kHlsBusyRetrySeconds};

// The session a newcomer of `client` takes when no unit is free, out of the
// registry; none when nobody holds more units than `client` (or those who
// do have no session, only start-ups).
SharedSession take_fair_share_victim(HlsRegistry& registry, const HlsBudget& budget, const std::string& client);

// true once a unit is free for `client`, false when `deadline` passes first.
boost::asio::awaitable<bool> wait_for_free_unit(const HlsBudget& budget, const std::string& client,
                                                Clock::time_point deadline);

}  // namespace corvanta::media

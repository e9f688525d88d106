#pragma once
// Finding or starting the HLS session of a request (one start per key at a
// time, shared by every request for it), and the reaper's start and stop.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "app_state/app_state.hpp"
#include "hls/session.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "mux/cancel_signal.hpp"

namespace corvanta::decoder {

inline ApiError to_api_error(const media::HlsError& e) { return ApiError{e.message, e.status}; }

// How long a master playlist keeps the start it began wanted, so that the
// player's next request finds it running.
inline constexpr std::chrono::seconds kMasterPlaylistHold{3};

// The live session of the request, else the outcome of its start (joined
// when one runs, else begun on a unit of the HLS budget: 503
// kHlsBusyMessage when none is left). The wait ends when `gone` (optional)
// is raised; a start that no request waits for any more is abandoned.
boost::asio::awaitable<Result<media::SharedSession, media::HlsError>> get_or_start_session(
    SharedAppState state, media::HlsRequest request, mux::CancelSignalPtr gone = nullptr);

// The master playlist's part: the session exists or is starting, without
// waiting for it; a start is held for kMasterPlaylistHold.
boost::asio::awaitable<Result<Unit, media::HlsError>> begin_session(SharedAppState state,
                                                                    media::HlsRequest request);

// Starts the reaper on `runtime`; it clears the HLS work folder first.
void start_hls_reaper(const SharedAppState& state, const boost::asio::any_io_executor& runtime);
// Shutdown: the reaper stops every session, each ffmpeg killed and reaped,
// before this returns; starts finishing later stop their new session.
boost::asio::awaitable<void> stop_hls_reaper(SharedAppState state);

}  // namespace corvanta::decoder

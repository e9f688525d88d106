#pragma once
// Finding or starting the HLS session of a request (one start per key at a
// time, shared by every request for it), and the reaper's start and stop.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "app_state/app_state.hpp"
#include "hls/session.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

inline ApiError to_api_error(const media::HlsError& e) { return ApiError{e.message, e.status}; }

boost::asio::awaitable<Result<media::SharedSession, media::HlsError>> get_or_start_session(
    SharedAppState state, media::HlsRequest request);

// Starts the reaper on `runtime`; it clears the HLS work folder first.
void start_hls_reaper(const SharedAppState& state, const boost::asio::any_io_executor& runtime);
// Shutdown: the reaper stops every session, each ffmpeg killed and reaped,
// before this returns; starts finishing later stop their new session.
boost::asio::awaitable<void> stop_hls_reaper(SharedAppState state);

}  // namespace corvanta::decoder

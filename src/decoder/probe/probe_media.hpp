#pragma once
// The probe entry points of the handlers. One probe task per file runs at a
// time and every request for that file shares its outcome; successes stay
// in the probe cache and the probes table, a failed ffprobe run is the
// answer for the next kProbeFailureMemory. A torrent of one file probes it
// whatever the index (under index 1); in one of several, an index its file
// list lacks gets 404 "no such file in the torrent" without any ffprobe.
// `client` (hls_client_key; empty: not counted per client) holds the
// ffprobe run of a probe it starts: beyond ProbeRuns' bounds a start gets
// 503 kProbeBusyMessage, answered with Retry-After.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "app_state/probe_record.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

// The wait of the HLS session start and resource route.
inline constexpr std::chrono::seconds kProbeRequestWait{8};

inline constexpr std::string_view kProbeBusyMessage = "Too many media probes at once; try again later";

// The cached probe, else the running or a new probe within `wait`; when the
// wait passes first, 503 "Media probe still warming up" (the probe goes on
// and fills the cache).
boost::asio::awaitable<Result<MediaProbeResult, ApiError>> probe_media(
    SharedAppState state, std::string hash, std::uint32_t file_index,
    std::chrono::steady_clock::duration wait = kProbeRequestWait, std::string client = {});

// The cached probe, else the outcome of the running or a new probe task,
// however long it takes. `hash` must be an info-hash (40 hex digits or 32
// base32 letters); file_index counts from 1.
boost::asio::awaitable<Result<MediaProbeResult, ApiError>> probe_for_request(
    SharedAppState state, std::string hash, std::uint32_t file_index, std::string client = {});

}  // namespace corvanta::decoder

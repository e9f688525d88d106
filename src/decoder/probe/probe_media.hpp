#pragma once
// The probe entry points of the handlers. One probe task per file runs at a
// time and every request for that file shares its outcome; successes stay
// in the probe cache and the probes table, a failed ffprobe run is the
// answer for the next kProbeFailureMemory. A torrent of one file probes it
// whatever the index (under index 1); in one of several, an index its file
// list lacks gets 404 "no such file in the torrent" without any ffprobe.
// A request that starts a task counts it for its client (ProbeTasks;
// `asker` names the client by hls_client_key, empty: not counted, and
// whether its request carries credentials) until the task ends, beyond its
// share 503 kProbeBusyMessage at once; awaits the torrent's file list
// holding no place; then takes an ffprobe run in its own turn (ProbeRuns),
// waiting for it within its wait; when that passes, or beyond the waiting
// places, 503 kProbeBusyMessage, answered with Retry-After. The place is
// given back when ffprobe has exited, before the HDR scan, or sooner when
// its reads stall beside a waiter it gives way to (ProbeRuns): then 503
// kProbeGaveWayMessage with Retry-After, not remembered. A raised `cancel`
// (the request went away) ends its wait for a turn.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "app_state/probe_record.hpp"
#include "app_state/probe_turns.hpp"
#include "async/cancel.hpp"
#include "decoder/probe/ffprobe_run.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

// The wait of the HLS session start and resource route.
inline constexpr std::chrono::seconds kProbeRequestWait{8};

// How long probe_for_request waits for its turn at the runs: as long as a
// place may be held, so every place busy when it came has been given back
// by then. A place is held only while ffprobe runs: one run, or the quick
// run and the full one straight after it, each reading for at most
// kFfprobeTimeLimit (a run that ends its reading, done or killed, exits at
// once).
inline constexpr auto kProbeRunWait = 2 * kFfprobeTimeLimit;

inline constexpr std::string_view kProbeBusyMessage = "Too many media probes at once; try again later";
inline constexpr std::string_view kProbeWarmingMessage = "Media probe still warming up";
// Retry-After of the probe's busy answers: no run free; a probe that runs
// already (still warming up) or a listener about to be up, sooner.
inline constexpr std::uint32_t kProbeRetryAfterSecs = 5;
inline constexpr std::uint32_t kProbeWarmingRetryAfterSecs = 1;

// The cached probe, else the running or a new probe within `wait`; when the
// wait passes while the probe runs, 503 kProbeWarmingMessage with
// Retry-After (the probe goes on and fills the cache).
boost::asio::awaitable<Result<MediaProbeResult, ApiError>> probe_media(
    SharedAppState state, std::string hash, std::uint32_t file_index,
    std::chrono::steady_clock::duration wait = kProbeRequestWait, ProbeAsker asker = {},
    async::CancelToken cancel = {});

// The cached probe, else the outcome of the running or a new probe task,
// however long it takes (a turn at the runs within kProbeRunWait). `hash`
// must be an info-hash (40 hex digits or 32 base32 letters); file_index
// counts from 1.
boost::asio::awaitable<Result<MediaProbeResult, ApiError>> probe_for_request(
    SharedAppState state, std::string hash, std::uint32_t file_index, ProbeAsker asker = {},
    async::CancelToken cancel = {});

}  // namespace corvanta::decoder

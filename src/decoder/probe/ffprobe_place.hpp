#pragma once
// One ffprobe run in a place of the runs (ProbeRuns). Its URL carries the
// token under which the stream route reports its reads (ProbeReads); when
// the place is to give way (its reads waited for bytes while a waiter it
// gives way to waits), ffprobe is killed and the run answers 503
// kProbeGaveWayMessage with Retry-After.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app_state/app_state.hpp"
#include "app_state/probe_record.hpp"
#include "app_state/probe_runs.hpp"
#include "decoder/probe/ffprobe_command.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

inline constexpr std::string_view kProbeGaveWayMessage =
    "Media probe gave way to another client while waiting for the torrent's data; try again later";

boost::asio::awaitable<Result<MediaProbeResult, ApiError>> run_ffprobe_in_place(const AppState& state,
                                                                                ProbeBudget budget,
                                                                                const ProbeRunPermit& place);

}  // namespace corvanta::decoder

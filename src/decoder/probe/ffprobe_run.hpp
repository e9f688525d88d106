#pragma once
// One ffprobe run: the child started from its argv, both pipes read at once
// within 12 s (4 MiB of standard output and 64 KiB of standard error kept),
// its exit awaited within a further 12 s, and its JSON answer read. A child
// that times out, fails or is stopped by its token is killed before the
// error comes back.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

#include "app_state/app_state.hpp"
#include "app_state/probe_record.hpp"
#include "async/cancel.hpp"
#include "decoder/probe/ffprobe_command.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::decoder {

inline constexpr std::size_t kFfprobeStdoutMax = 4u << 20;
inline constexpr std::size_t kFfprobeStderrMax = 64u << 10;
inline constexpr std::chrono::seconds kFfprobeTimeLimit{12};

// The ffprobe of the handler state with this budget.
boost::asio::awaitable<Result<MediaProbeResult, ApiError>> run_ffprobe(const AppState& state,
                                                                       ProbeBudget budget,
                                                                       async::CancelToken stop = {});
// The same run for a ready command line; `limit` bounds the reading and,
// once more, the exit wait. A raised `stop` ends the reading (502
// "ffprobe stopped").
boost::asio::awaitable<Result<MediaProbeResult, ApiError>> run_ffprobe_command(
    process::Command command, std::chrono::steady_clock::duration limit = kFfprobeTimeLimit,
    async::CancelToken stop = {});

}  // namespace corvanta::decoder

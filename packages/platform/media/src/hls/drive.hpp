#pragma once
// The tasks of one running worker: the slicer driven over ffmpeg's standard
// output, the reader of its standard error, and the waits that reap the
// child. Every path that ends a worker leaves its ffmpeg killed or exited,
// and reaped.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hls/session.hpp"
#include "process/child_process.hpp"

namespace corvanta::media {

// How long a worker whose output ended waits for ffmpeg to exit by itself.
inline constexpr std::chrono::seconds kRemuxExitWait{30};

// Appends ffmpeg's error text (invalid UTF-8 replaced) and keeps the last
// kStderrTailBytes, cut at a character boundary.
void append_stderr_tail(std::string& tail, std::string_view bytes);

boost::asio::awaitable<void> drain_ffmpeg_stderr(process::Pipe pipe, std::shared_ptr<WorkerStatus> status);

// Reads ffmpeg's fragmented MP4 into the session's store until the stream
// ends, the worker is outdated or the plan is done; then ends the worker
// (see the slicer's driving sequence) and signals progress.
boost::asio::awaitable<void> slice_fmp4_stream(process::Pipe out, SharedSession session,
                                               std::shared_ptr<ChildSlot> child,
                                               std::shared_ptr<WorkerStatus> status,
                                               std::uint64_t start_segment, std::uint64_t generation);

// Takes the child out, kills it and waits until it is reaped.
boost::asio::awaitable<void> wait_remux_child(std::shared_ptr<ChildSlot> slot);

}  // namespace corvanta::media

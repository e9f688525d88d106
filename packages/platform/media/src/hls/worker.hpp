#pragma once
// The ffmpeg remux worker of a session: its command line, start and stop,
// the seek decision (keep the running worker or restart it at the requested
// segment) and the wait for a segment or the init segment.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hls/session.hpp"
#include "lib/result.hpp"

namespace corvanta::media {

// ffmpeg opens only the server's loopback stream URL, and only as one of
// the containers the server plays: no playlist, concat list or image
// sequence under a video name can make it reach anywhere else.
inline constexpr std::string_view kRemuxProtocols = "http,tcp";
inline constexpr std::string_view kRemuxFormats = "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,mpegts,avi";

// A running worker is kept for a request at most this many segments past
// what it has produced.
inline constexpr std::int64_t kKeepWorkerAhead = 6;

inline constexpr std::string_view kInitLabel = "HLS remux failed before init segment";
// "HLS remux failed to produce seg-NNNNN.m4s".
std::string segment_label(std::int64_t n);

std::vector<std::string> ffmpeg_remux_args(const HlsSession& session, std::uint64_t segment);

// Starts ffmpeg at `segment` for `generation`; true when the worker was
// installed, false when the session moved on meanwhile (the new worker is
// stopped again) or was stopped; 503 kHlsBusyMessage when the session's
// child would exceed the HLS budget.
boost::asio::awaitable<Result<bool, HlsError>> start_remux_worker(SharedSession session,
                                                                  std::filesystem::path ffmpeg,
                                                                  std::uint64_t segment,
                                                                  std::uint64_t generation);

// Kills and reaps the worker's ffmpeg.
boost::asio::awaitable<void> stop_remux_worker(RemuxWorker worker);

// Stops a session for good: stopped, a new generation, worker killed and
// reaped, store emptied, waiters woken.
boost::asio::awaitable<void> stop_session_worker(SharedSession session);

using SeekHook = std::function<void()>;

boost::asio::awaitable<Result<SharedBytes, HlsError>> ensure_segment(SharedSession session, std::int64_t n,
                                                                     std::filesystem::path ffmpeg,
                                                                     HlsSettings settings,
                                                                     SeekHook hook = {});

struct InitSegment {};
using FragmentWanted = std::variant<InitSegment, std::int64_t>;

boost::asio::awaitable<Result<SharedBytes, HlsError>> wait_for_fragment(
    SharedSession session, FragmentWanted what, std::string label,
    std::optional<std::uint64_t> expected_generation, std::chrono::steady_clock::duration timeout);

// Waits for the session's next progress signal, at most until `deadline`
// or until `stop` is raised.
boost::asio::awaitable<void> wait_progress(async::WatchReceiver<std::uint64_t>& progress,
                                           std::chrono::steady_clock::time_point deadline,
                                           async::CancelToken stop = {});

// The registry's live session of the key: a stopped session, or one whose
// worker failed before any init segment existed, is removed and stopped.
boost::asio::awaitable<SharedSession> lookup_session(HlsRegistry& registry, std::string key);

}  // namespace corvanta::media

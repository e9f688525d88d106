#pragma once
// Reading a torrent file's keyframe times through an engine stream: the
// walk of the media package names each byte range, read here in bounded
// ranges under its short time limits, the cancel flag checked between reads.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_state/app_state.hpp"
#include "async/cancel.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_stream.hpp"
#include "keyframes/keyframe_walk.hpp"
#include "keyframes/mod.hpp"

namespace corvanta::decoder {

// An open stream on the file and the cancel flag of its engine calls.
// Dropping the source raises the flag, which ends any read still inside the
// engine, and lets go of the stream, which closes once that read is back.
class KeyframeSource {
 public:
  KeyframeSource(SharedStream stream, SharedCancelFlag cancel)
      : stream_(std::move(stream)), guard_(std::move(cancel)) {}
  KeyframeSource(KeyframeSource&&) = default;
  KeyframeSource& operator=(KeyframeSource&&) = default;

  const SharedStream& stream() const { return stream_; }
  const SharedCancelFlag& cancel() const { return guard_.flag(); }

 private:
  SharedStream stream_;  // released after the guard has raised the flag
  CancelGuard guard_;
};

// Opens file `file_index` (1-based) of the torrent, resolving the hash first
// (re-adding the torrent when needed) and waiting up to `limit` for its
// metadata; none on any failure.
boost::asio::awaitable<std::optional<KeyframeSource>> open_keyframe_source(
    SharedAppState state, std::string hash, std::uint32_t file_index,
    std::chrono::milliseconds limit);

// The bytes of [first, last] (inclusive): none when the range is refused
// (more than 16 MiB, last before first) or a read fails; fewer when the file
// ends first; empty at or past its end.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_keyframe_range(
    SharedStream stream, SharedCancelFlag cancel, std::uint64_t first, std::uint64_t last);
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_keyframe_range(
    const KeyframeSource& source, std::uint64_t first, std::uint64_t last);

// The keyframe index of the source's file; none when the file has no usable
// structure, a required read failed, or `stop` or the flag was raised.
boost::asio::awaitable<std::optional<media::KeyframeIndex>> read_keyframes(
    SharedStream stream, SharedCancelFlag cancel, async::CancelToken stop = {});
boost::asio::awaitable<std::optional<media::KeyframeIndex>> read_keyframes(
    const KeyframeSource& source);

using IndexOutcome = std::optional<std::variant<media::SegmentPlan, media::PlanTooLong>>;

// The plan for the source's file, reading its keyframes for at most `limit`:
// cut at keyframes when they were found and fit, uniform otherwise; the
// duration error above 48 h; none when no duration is known anywhere.
boost::asio::awaitable<IndexOutcome> index_keyframes(const KeyframeSource& source,
                                                     std::optional<double> known_duration,
                                                     std::chrono::milliseconds limit);

}  // namespace corvanta::decoder

/*
 * Reads a file's keyframe times through an engine stream and turns them into a segment plan.
 * index_keyframes runs read_keyframes under one overall limit; read_keyframes takes byte ranges
 * from the walk and fetches them with read_keyframe_range. A failed or late read is fed back as
 * none, and the walk decides whether to go on. The stream and its cancel flag are shared
 * throughout.
 */
#include "decoder/keyframes/keyframe_source.hpp"

#include <algorithm>
#include <limits>

#include "async/timeout.hpp"
#include "http_torrents/link_resolve.hpp"

namespace corvanta::decoder {

namespace {

using Clock = std::chrono::steady_clock;
using OptionalBytes = std::optional<std::vector<std::uint8_t>>;

// The limit in whole milliseconds, at least 1.
std::uint64_t wait_ms_of(std::chrono::milliseconds limit) {
  // A limit of 0 or -5 gives 1; cast directly, a negative one would become a huge wait.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(1, limit.count()));
}

}  // namespace

boost::asio::awaitable<std::optional<KeyframeSource>> open_keyframe_source(
    SharedAppState state, std::string hash, std::uint32_t file_index,
    std::chrono::milliseconds limit) {
  auto resolved = co_await http_torrents::resolve_stream_link(state->ops, std::move(hash));
  if (!resolved) co_return std::nullopt;
  // One flag covers the opening and, through the KeyframeSource, every later read.
  auto cancel = new_cancel_flag();
  auto opened = co_await open_engine_stream(state->engine, *resolved, file_index, 0, true,
                                            wait_ms_of(limit), cancel);
  if (!opened) co_return std::nullopt;
  co_return KeyframeSource(std::move(*opened), std::move(cancel));
}

boost::asio::awaitable<OptionalBytes> read_keyframe_range(SharedStream stream,
                                                           SharedCancelFlag cancel,
                                                           std::uint64_t first,
                                                           std::uint64_t last) {
  std::optional<std::uint64_t> size;
  if (stream->size() > 0) size = static_cast<std::uint64_t>(stream->size());
  auto span = media::keyframe_range_span(first, last, size);
  if (!span) co_return std::nullopt;
  std::vector<std::uint8_t> out;
  // Empty bytes, not none: a range at or past the end is a valid answer, unlike a refused one.
  if (span->length == 0) co_return out;
  out.reserve(static_cast<std::size_t>(span->length));
  // A read may return less than asked, so the loop continues behind what has arrived. For 300
  // bytes at offset 1000, after a chunk of 100 the next read asks for 200 at 1100.
  while (out.size() < span->length) {
    auto chunk = co_await read_engine_stream(stream, span->offset + out.size(),
                                             static_cast<std::size_t>(span->length - out.size()),
                                             cancel);
    if (!chunk) co_return std::nullopt;
    // An empty chunk means no more data; without the break the loop would ask for the same offset
    // forever.
    if (chunk->empty()) break;
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  co_return out;
}

boost::asio::awaitable<OptionalBytes> read_keyframe_range(const KeyframeSource& source,
                                                           std::uint64_t first,
                                                           std::uint64_t last) {
  // The awaitable takes its own copies of the stream and the flag, so it does not refer to source
  // afterwards.
  return read_keyframe_range(source.stream(), source.cancel(), first, last);
}

boost::asio::awaitable<std::optional<media::KeyframeIndex>> read_keyframes(
    SharedStream stream, SharedCancelFlag cancel, async::CancelToken stop) {
  std::optional<std::uint64_t> size;
  if (stream->size() > 0) size = static_cast<std::uint64_t>(stream->size());
  // The parse of what was read stops with the reads: once the time limit
  // raised `stop`, or the source was dropped, nobody waits for its answer.
  media::KeyframeWalk walk(size, [stop, cancel] { return stop.cancelled() || (cancel && cancel->raised()); });
  Clock::time_point deadline = Clock::now();
  while (auto request = walk.next_request()) {
    if (stop.cancelled() || (cancel && cancel->raised())) co_return std::nullopt;
    // A request without a positive limit is read with no time limit of its own.
    if (request->limit.count() <= 0) {
      walk.feed(co_await read_keyframe_range(stream, cancel, request->first, request->last));
      continue;
    }
    // Requests marked same_deadline share the time of an earlier one: if that had 500 ms and its
    // read took 200, the next has 300 left.
    if (!request->same_deadline) deadline = Clock::now() + request->limit;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      walk.feed(std::nullopt);
      continue;
    }
    // A read that runs late is left to finish on its own; the stream's read
    // lock makes the next read wait for it.
    auto read = read_keyframe_range(stream, cancel, request->first, request->last);
    auto got = co_await async::with_timeout(left, std::move(read));
    // The outer optional is empty on a timeout, the inner one on a failed read; the walk gets none
    // for both.
    walk.feed(got ? std::move(*got) : std::nullopt);
  }
  co_return walk.result();
}

boost::asio::awaitable<std::optional<media::KeyframeIndex>> read_keyframes(
    const KeyframeSource& source) {
  return read_keyframes(source.stream(), source.cancel());
}

boost::asio::awaitable<IndexOutcome> index_keyframes(const KeyframeSource& source,
                                                     std::optional<double> known_duration,
                                                     std::chrono::milliseconds limit) {
  // The reading holds the stream and the flag, never the source's guard:
  // when the limit passes, dropping the source still ends it.
  auto read = [stream = source.stream(), cancel = source.cancel()](async::CancelToken stop) {
    return read_keyframes(stream, cancel, stop);
  };
  auto index = co_await async::with_timeout(limit, std::move(read));
  // A timeout and a missing index are passed on alike, so the plan then rests on known_duration.
  co_return media::plan_from_keyframe_index(index ? std::move(*index) : std::nullopt,
                                            known_duration);
}

}  // namespace corvanta::decoder

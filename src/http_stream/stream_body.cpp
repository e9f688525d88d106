/*
 * Serves a file answer as a series of engine reads, one for each call of next. offset_ and left_
 * move together, so their sum stays at the end of the promised span. A finished, cancelled or
 * failed body goes through release, after which next gives only empty chunks.
 */
#include "http_stream/stream_body.hpp"

#include <algorithm>

#include "lib/step_trace.hpp"

namespace corvanta::http_stream {

StreamBody::StreamBody(SharedStream stream, CancelGuard guard, std::uint64_t offset,
                       std::uint64_t length, std::shared_ptr<decoder::ReadWatch> reads)
    : stream_(std::move(stream)),
      reads_(std::move(reads)),
      guard_(std::move(guard)),
      flag_(guard_->flag()),
      offset_(offset),
      left_(length) {}

void StreamBody::release() {
  stream_.reset();
  guard_.reset();  // raises the flag
}

boost::asio::awaitable<Result<std::string>> StreamBody::next(mux::CancelSignal& gone) {
  // Registered once. The handler captures the flag and not this, so it does not depend on the body
  // still existing.
  if (!watching_) {
    watching_ = true;
    // A vanished client ends the engine wait of the read in flight.
    gone.on_cancel([flag = flag_] {
      if (flag) flag->raise();
    });
  }
  if (left_ == 0 || !stream_ || (flag_ && flag_->raised()) || gone.cancelled()) {
    release();
    co_return std::string();
  }
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kStreamChunkMax));
  std::optional<decoder::ReadWatch::Reading> reading;
  if (reads_) reading.emplace(reads_);
  auto got = co_await read_engine_stream_into(stream_, offset_, want, std::move(spare_), flag_);
  reading.reset();
  if (!got) {
    release();
    co_return err(std::move(got).error().message);
  }
  std::string bytes = std::move(got).value();
  if (!traced_) {
    traced_ = true;
    trace_step("stream first bytes", static_cast<std::int64_t>(offset_));
  }
  if (bytes.empty()) {
    const std::uint64_t at = offset_;
    release();
    co_return err("stream ended at byte " + std::to_string(at) + " before the promised length");
  }
  // Cut to want, since a longer chunk would wrap the unsigned left_ below zero.
  if (bytes.size() > want) bytes.resize(want);
  offset_ += bytes.size();
  left_ -= bytes.size();
  if (left_ == 0) release();
  co_return std::move(bytes);
}

void StreamBody::recycle(std::string&& sent) {
  // The larger buffer wins, so a short chunk does not replace a full-size one.
  if (sent.capacity() > spare_.capacity()) spare_ = std::move(sent);
}

}  // namespace corvanta::http_stream

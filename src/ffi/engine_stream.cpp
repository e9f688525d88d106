#include "ffi/engine_stream.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "cv_engine.h"
#include "ffi/engine_call.hpp"
#include "ffi/engine_text.hpp"

namespace corvanta {

struct StreamReads {
  template <class Buf>
  static boost::asio::awaitable<Result<Buf, FfiError>> read(SharedStream stream,
                                                            std::uint64_t offset,
                                                            std::size_t length, Buf buf,
                                                            SharedCancelFlag cancel);
};

EngineStream::EngineStream(std::string path, StreamHandle* stream, std::int64_t size,
                           SharedEngine engine)
    : path_(std::move(path)),
      stream_(stream),
      read_lock_(async::Semaphore::create(1)),
      permits_(engine->stream_permits()),
      engine_(std::move(engine)),
      size_(size) {
  engine_->open_streams.fetch_add(1);
}

EngineStream::~EngineStream() {
  cv_engine_close_stream(stream_);
  engine_->open_streams.fetch_sub(1);
  path_.clear();
  read_lock_.reset();
  permits_.reset();
  // May be the engine's last reference, which stops it.
  engine_.reset();
}

namespace {

constexpr const char* kOpenCancelled = "metadata wait cancelled";
FfiError open_cancelled() { return ffi_error(kFfiCancelled, kOpenCancelled); }

// A permit of `pool`: at once when one is free (no cancel hook to set up),
// else from its queue, which `cancel` leaves with `cancelled_text`. `queued`
// is set when it had to wait.
boost::asio::awaitable<Result<async::Permit, FfiError>> stream_pool_permit(
    const std::shared_ptr<async::Semaphore>& pool, async::CancelToken cancel, const char* cancelled_text,
    bool& queued) {
  if (auto now = pool->try_acquire()) co_return std::move(*now);
  queued = true;
  auto got = co_await pool->acquire(cancel);
  if (got) co_return std::move(got).value();
  if (got.error() == async::AcquireError::closed) co_return err(ffi_detail::semaphore_closed());
  co_return err(ffi_error(kFfiCancelled, cancelled_text));
}

}  // namespace

boost::asio::awaitable<Result<SharedStream, FfiError>> open_engine_stream(
    SharedEngine engine, std::string link_or_hash, std::uint32_t file_index,
    std::int64_t start_offset, bool keep_tail, std::uint64_t wait_ms, SharedCancelFlag cancel) {
  auto link = ffi_cstring(link_or_hash, "link_or_hash");
  if (!link) co_return err(std::move(link).error());
  auto wait = static_cast<std::int64_t>(
      std::min<std::uint64_t>(wait_ms, std::numeric_limits<std::int64_t>::max()));
  const auto asked = std::chrono::steady_clock::now();
  const auto token = cancel_token(cancel);
  bool queued = false;
  // An open that may wait for metadata waits for its torrent's turn first,
  // within its window; past it, it only asks whether the metadata came.
  OpenGates::Pass turn;
  if (wait > 0) {
    if (auto now = engine->open_gates()->try_enter(link_or_hash)) {
      turn = std::move(*now);
    } else {
      queued = true;
      const auto window = std::chrono::milliseconds(std::min(wait, kEngineMetadataWaitCapMs));
      auto entry = co_await engine->open_gates()->enter(link_or_hash, window, token);
      if (entry.outcome == OpenGates::Outcome::cancelled) co_return err(open_cancelled());
      turn = std::move(entry.pass);
    }
  }
  auto open_permit = co_await stream_pool_permit(engine->open_permits(), token, kOpenCancelled, queued);
  if (!open_permit) co_return err(std::move(open_permit).error());
  auto permit = co_await stream_pool_permit(engine->stream_permits(), token, kOpenCancelled, queued);
  if (!permit) co_return err(std::move(permit).error());
  // The time spent queued counts against the metadata window.
  if (queued && wait > 0) wait = ffi_detail::wait_left(wait, asked);
  auto body = [engine, l = std::move(link).value(), file_index, start_offset, keep_tail, wait,
               cancel, turn = std::move(turn), open_permit = std::move(open_permit).value()](
                  EngineHolder* raw) mutable -> Result<SharedStream, FfiError> {
    StreamHandle* stream = nullptr;
    std::int64_t size = 0;
    char* path = nullptr;
    char* error_text = nullptr;
    std::int32_t code =
        cv_engine_open_stream(raw, l.c_str(), file_index, start_offset, keep_tail ? 1 : 0, wait,
                              cancel_byte(cancel), &stream, &size, &path, &error_text);
    // The torrent's next open may go.
    turn.release();
    open_permit.release();
    auto status = ffi_status(code, error_text);
    auto path_text = take_engine_string(path);
    if (!status) return err(std::move(status).error());
    if (stream == nullptr) {
      return err(ffi_error(kFfiInternal, "cv_engine_open_stream returned null stream"));
    }
    return std::make_shared<EngineStream>(path_text.value_or(std::string()), stream, size, engine);
  };
  auto threads = engine->waits();
  co_return co_await ffi_detail::call_engine_holding(engine, std::move(permit).value(),
                                                     std::move(threads), std::move(body));
}

// Buf is std::vector<std::uint8_t> or std::string; its capacity is reused.
template <class Buf>
boost::asio::awaitable<Result<Buf, FfiError>> StreamReads::read(SharedStream stream,
                                                                std::uint64_t offset,
                                                                std::size_t length, Buf buf,
                                                                SharedCancelFlag cancel) {
  buf.clear();
  if (length == 0) co_return std::move(buf);
  std::size_t capped = std::min(length, kEngineReadMax);
  // The read lock comes before the permit: a queue of reads on one stream
  // holds at most one stream permit.
  // Both queues are left when the flag goes up: a read given up by its
  // caller (a time limit, a client gone) waits for no permit.
  const auto token = cancel_token(cancel);
  bool queued = false;
  auto lock = co_await stream_pool_permit(stream->read_lock_, token, "stream read cancelled", queued);
  if (!lock) co_return err(std::move(lock).error());
  auto permit = co_await stream_pool_permit(stream->permits_, token, "stream read cancelled", queued);
  if (!permit) co_return err(std::move(permit).error());
  auto guard = enter_engine_call(stream->engine_);
  if (!guard) co_return err(std::move(guard).error());
  // Offsets beyond the signed range lie past any file end.
  auto at = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max()));
  // Reads wait for pieces: on the engine's wait threads, never the
  // blocking pool.
  auto threads = stream->engine_->waits();
  auto task = [lock = std::move(lock).value(), permit = std::move(permit).value(),
               guard = std::move(guard).value(), stream, cancel, at,
               capped, buf = std::move(buf)]() mutable -> Result<Buf, FfiError> {
    buf.resize(capped);
    std::uint64_t count = 0;
    char* error_text = nullptr;
    auto* into = reinterpret_cast<std::uint8_t*>(buf.data());
    std::int32_t code = cv_engine_read_stream(stream->stream_, at, into, buf.size(),
                                              cancel_byte(cancel), &count, &error_text);
    auto status = ffi_status(code, error_text);
    if (status) buf.resize(std::min<std::uint64_t>(count, capped));
    Result<Buf, FfiError> result = status ? Result<Buf, FfiError>(std::move(buf))
                                          : Result<Buf, FfiError>(err(std::move(status).error()));
    guard.release();
    permit.release();
    lock.release();
    stream.reset();
    cancel.reset();
    return result;
  };
  try {
    co_return co_await async::run_blocking(threads, std::move(task));
  } catch (const std::exception& e) {
    co_return err(ffi_join_error(e.what()));
  }
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, FfiError>> read_engine_stream(
    SharedStream stream, std::uint64_t offset, std::size_t length, SharedCancelFlag cancel) {
  std::vector<std::uint8_t> buf;
  co_return co_await StreamReads::read(std::move(stream), offset, length, std::move(buf), std::move(cancel));
}

boost::asio::awaitable<Result<std::string, FfiError>> read_engine_stream_into(
    SharedStream stream, std::uint64_t offset, std::size_t length, std::string buf,
    SharedCancelFlag cancel) {
  co_return co_await StreamReads::read(std::move(stream), offset, length, std::move(buf), std::move(cancel));
}

}  // namespace corvanta

#include "ffi/engine_stream.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "cv_engine.h"
#include "async/notice.hpp"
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

// What an open holds besides its stream permit while the engine looks: an
// open that may wait, its torrent's turn and an open permit; one that does
// not wait, nothing.
struct OpenHold {
  OpenGates::Pass turn;
  async::Permit open_permit;
  void release() {
    turn.release();
    open_permit.release();
  }
};

// One cv_engine_open_stream on the engine's wait threads under `permit`;
// `held` goes as soon as the engine answers.
boost::asio::awaitable<Result<SharedStream, FfiError>> open_in_engine(
    SharedEngine engine, std::string link, std::uint32_t file_index, std::int64_t start_offset,
    bool keep_tail, std::int64_t wait, SharedCancelFlag cancel, async::Permit permit, OpenHold held) {
  auto body = [engine, l = std::move(link), file_index, start_offset, keep_tail, wait, cancel,
               held = std::move(held)](EngineHolder* raw) mutable -> Result<SharedStream, FfiError> {
    StreamHandle* stream = nullptr;
    std::int64_t size = 0;
    char* path = nullptr;
    char* error_text = nullptr;
    std::int32_t code =
        cv_engine_open_stream(raw, l.c_str(), file_index, start_offset, keep_tail ? 1 : 0, wait,
                              cancel_byte(cancel), &stream, &size, &path, &error_text);
    // The torrent's next open may go.
    held.release();
    auto status = ffi_status(code, error_text);
    auto path_text = take_engine_string(path);
    if (!status) return err(std::move(status).error());
    if (stream == nullptr) {
      return err(ffi_error(kFfiInternal, "cv_engine_open_stream returned null stream"));
    }
    return std::make_shared<EngineStream>(path_text.value_or(std::string()), stream, size, engine);
  };
  auto threads = engine->waits();
  co_return co_await ffi_detail::call_engine_holding(engine, std::move(permit), std::move(threads),
                                                     std::move(body));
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
  // First without waiting: a torrent whose metadata is known opens at once
  // and never queues behind opens that wait for theirs.
  {
    auto permit = co_await stream_pool_permit(engine->stream_permits(), token, kOpenCancelled, queued);
    if (!permit) co_return err(std::move(permit).error());
    // Named: g++ 12 destroys a temporary of a co_await expression twice.
    OpenHold nothing;
    auto opened = co_await open_in_engine(engine, link.value(), file_index, start_offset, keep_tail,
                                          0, cancel, std::move(permit).value(), std::move(nothing));
    // An open's only time-out is "no metadata within wait window".
    if (opened || wait <= 0 || opened.error().kind != kFfiTimeout) co_return opened;
  }
  // An open that may wait for metadata waits for its torrent's turn first,
  // within its window; past it, it only asks whether the metadata came.
  OpenHold hold;
  if (auto now = engine->open_gates()->try_enter(link_or_hash)) {
    hold.turn = std::move(*now);
  } else {
    queued = true;
    const auto window = std::chrono::milliseconds(
        ffi_detail::wait_left(std::min(wait, kEngineMetadataWaitCapMs), asked));
    auto entry = co_await engine->open_gates()->enter(link_or_hash, window, token);
    if (entry.outcome == OpenGates::Outcome::cancelled) co_return err(open_cancelled());
    hold.turn = std::move(entry.pass);
  }
  auto open_permit = co_await stream_pool_permit(engine->open_permits(), token, kOpenCancelled, queued);
  if (!open_permit) co_return err(std::move(open_permit).error());
  hold.open_permit = std::move(open_permit).value();
  auto permit = co_await stream_pool_permit(engine->stream_permits(), token, kOpenCancelled, queued);
  if (!permit) co_return err(std::move(permit).error());
  // The time spent queued (the first look, the torrent's turn, the permits)
  // counts against the metadata window.
  if (queued) wait = ffi_detail::wait_left(wait, asked);
  co_return co_await open_in_engine(engine, std::move(link).value(), file_index, start_offset,
                                    keep_tail, wait, cancel, std::move(permit).value(),
                                    std::move(hold));
}

namespace {

// The longest a read waits for its data, beside the engine's own limit of
// the same length: tries that queue for long could otherwise restart it.
constexpr auto kReadLimit = std::chrono::seconds(120);
// A read whose data is not there looks again this often without a wake-up,
// so the engine nudges the swarm and sees a stop.
constexpr auto kReadSlice = std::chrono::seconds(1);
constexpr std::int32_t kEngineNotReady = 6;
constexpr const char* kReadCancelled = "stream read cancelled";

// The context of one armed wake-up: the engine calls it exactly once.
void give_notice(void* context) {
  std::unique_ptr<std::shared_ptr<async::Notice>> notice(
      static_cast<std::shared_ptr<async::Notice>*>(context));
  (*notice)->give();
}

template <class Buf>
struct TryOutcome {
  Result<Buf, FfiError> result;
  bool not_ready = false;
};

}  // namespace

// Buf is std::vector<std::uint8_t> or std::string; its capacity is reused.
//
// A read holds the stream's lock for its whole wait but a stream permit and
// a thread only while the engine looks at its data: the data not there, the
// engine arms a wake-up and the read waits for it (or a slice) holding
// neither, so reads of pieces nobody has never keep others from theirs.
template <class Buf>
boost::asio::awaitable<Result<Buf, FfiError>> StreamReads::read(SharedStream stream,
                                                                std::uint64_t offset,
                                                                std::size_t length, Buf buf,
                                                                SharedCancelFlag cancel) {
  buf.clear();
  if (length == 0) co_return std::move(buf);
  const std::size_t capped = std::min(length, kEngineReadMax);
  // A raised flag ends the queues and the waits too: a read given up by its
  // caller (a time limit, a client gone) waits for nothing.
  const auto token = cancel_token(cancel);
  bool queued = false;
  auto lock = co_await stream_pool_permit(stream->read_lock_, token, kReadCancelled, queued);
  if (!lock) co_return err(std::move(lock).error());
  // The limit counts from the read's turn on its stream, as the engine's.
  const auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  // Offsets beyond the signed range lie past any file end.
  const auto at = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset, std::numeric_limits<std::int64_t>::max()));
  for (;;) {
    auto permit = co_await stream_pool_permit(stream->permits_, token, kReadCancelled, queued);
    if (!permit) co_return err(std::move(permit).error());
    auto guard = enter_engine_call(stream->engine_);
    if (!guard) co_return err(std::move(guard).error());
    auto notice = std::make_shared<async::Notice>();
    // On the engine's wait threads, never the blocking pool: a try may wait
    // for libtorrent's network thread.
    auto task = [permit = std::move(permit).value(), guard = std::move(guard).value(), stream,
                 cancel, at, capped, notice, buf = std::move(buf)]() mutable -> TryOutcome<Buf> {
      buf.resize(capped);
      std::uint64_t count = 0;
      char* error_text = nullptr;
      auto* into = reinterpret_cast<std::uint8_t*>(buf.data());
      auto* context = new std::shared_ptr<async::Notice>(notice);
      const std::int32_t code =
          cv_engine_try_read_stream(stream->stream_, at, into, buf.size(), cancel_byte(cancel),
                                    &give_notice, context, &count, &error_text);
      // Armed only on "not here yet"; otherwise the context is still ours.
      if (code != kEngineNotReady) delete context;
      guard.release();
      permit.release();
      if (code == kEngineNotReady) {
        take_engine_string(error_text);
        buf.clear();
        return TryOutcome<Buf>{std::move(buf), true};
      }
      auto status = ffi_status(code, error_text);
      if (!status) return TryOutcome<Buf>{err(std::move(status).error())};
      buf.resize(std::min<std::uint64_t>(count, capped));
      return TryOutcome<Buf>{std::move(buf)};
    };
    TryOutcome<Buf> tried{Buf{}};
    try {
      tried = co_await async::run_blocking(stream->engine_->waits(), std::move(task));
    } catch (const std::exception& e) {
      co_return err(ffi_join_error(e.what()));
    }
    if (!tried.not_ready) co_return std::move(tried.result);
    buf = std::move(tried.result).value();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return err(ffi_error(kFfiTimeout, "stream read failed or timed out"));
    const auto slice = std::min<std::chrono::steady_clock::duration>(kReadSlice, deadline - now);
    stream->engine_->parked_reads.fetch_add(1);
    co_await notice->wait(slice, token);
    stream->engine_->parked_reads.fetch_sub(1);
    if (token.cancelled()) co_return err(ffi_error(kFfiCancelled, kReadCancelled));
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

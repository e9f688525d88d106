#pragma once
// EngineStream: one open engine reader on one file of a torrent, shared by
// whoever reads it; every read in flight holds a further reference. Reads of
// one stream run one at a time in the order they asked, each at most 1 MiB.
// Each look at the data takes a permit of the stream pool and a wait thread
// for a moment; a read whose data is not there waits for the engine's
// wake-up holding neither. Dropping the last reference closes the engine
// stream and ends its count in `open_streams`.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/semaphore.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_handle.hpp"
#include "ffi/ffi_error.hpp"
#include "lib/result.hpp"

struct StreamHandle;

namespace corvanta {

inline constexpr std::size_t kEngineReadMax = 1u << 20;

struct StreamReads;

class EngineStream {
 public:
  EngineStream(std::string path, StreamHandle* stream, std::int64_t size, SharedEngine engine);
  ~EngineStream();
  EngineStream(const EngineStream&) = delete;
  EngineStream& operator=(const EngineStream&) = delete;

  // The file's path inside the torrent; empty when the engine gave none.
  const std::string& path() const { return path_; }
  std::int64_t size() const { return size_; }
  // Reads queued behind the one in progress.
  std::size_t reads_waiting() const { return read_lock_->waiting(); }

 private:
  friend struct StreamReads;
  std::string path_;
  StreamHandle* stream_;
  std::shared_ptr<async::Semaphore> read_lock_;
  std::shared_ptr<async::Semaphore> permits_;
  SharedEngine engine_;
  std::int64_t size_;
};

using SharedStream = std::shared_ptr<EngineStream>;

// Opens file `file_index` (1-based) of the torrent named by a magnet link or
// info-hash, adding the torrent when the engine does not hold it, waiting up
// to wait_ms for metadata (engine cap 90000), the reader placed at
// start_offset (negative: from the end). The open first asks without
// waiting; only when the metadata is not there yet does it, with a wait,
// wait for its torrent's turn (one open per torrent in the engine) and an
// open permit; the time spent queued counts against the window. A raised
// cancel flag also ends those queues.
boost::asio::awaitable<Result<SharedStream, FfiError>> open_engine_stream(
    SharedEngine engine, std::string link_or_hash, std::uint32_t file_index,
    std::int64_t start_offset, bool keep_tail, std::uint64_t wait_ms,
    SharedCancelFlag cancel = nullptr);

// At most min(length, 1 MiB) bytes at offset, possibly fewer; empty at or
// past the end of the file. Length 0 answers at once without the engine.
// The data not there, the read waits up to 120 s for it ("stream read
// failed or timed out"). A raised cancel flag ends the wait for the stream's
// lock, a permit or the data.
boost::asio::awaitable<Result<std::vector<std::uint8_t>, FfiError>> read_engine_stream(
    SharedStream stream, std::uint64_t offset, std::size_t length,
    SharedCancelFlag cancel = nullptr);

// The same read into `buf`, whose memory is reused: a streamed body hands
// back each chunk it sent, so a long read faults in no fresh pages.
boost::asio::awaitable<Result<std::string, FfiError>> read_engine_stream_into(
    SharedStream stream, std::uint64_t offset, std::size_t length, std::string buf,
    SharedCancelFlag cancel = nullptr);

}  // namespace corvanta

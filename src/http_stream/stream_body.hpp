#pragma once
// The streamed body of a file answer: one engine read per chunk, asked only
// when the session wants the next chunk, so nothing is read ahead of what
// the client has taken. Chunks the session hands back carry the next reads.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app_state/probe_reads.hpp"
#include "ffi/cancel_flag.hpp"
#include "ffi/engine_stream.hpp"
#include "mux/http_message.hpp"

namespace corvanta::http_stream {

inline constexpr std::size_t kStreamChunkMax = 524288;

class StreamBody final : public mux::BodyProducer {
 public:
  // Sends `length` bytes of `stream` from `offset`; the guard's flag is
  // handed to every read, and raised when the client goes away or the body
  // is dropped. Each read is reported to `reads` while it waits, if given.
  StreamBody(SharedStream stream, CancelGuard guard, std::uint64_t offset, std::uint64_t length,
             std::shared_ptr<decoder::ReadWatch> reads = nullptr);

  // A chunk of at most 512 KiB; empty once everything is sent or the flag
  // is up. A failed read, and a read that comes back empty before `length`
  // bytes were sent, are errors: the session then cuts the response rather
  // than end it short as if it were whole.
  boost::asio::awaitable<Result<std::string>> next(mux::CancelSignal& gone) override;
  // Keeps a sent chunk's buffer for the next read: a fresh 512 KiB buffer per
  // chunk spent most of a stream's time in page faults.
  void recycle(std::string&& sent) override;

  std::uint64_t offset() const { return offset_; }
  std::uint64_t left() const { return left_; }

 private:
  void release();

  SharedStream stream_;
  std::shared_ptr<decoder::ReadWatch> reads_;
  std::optional<CancelGuard> guard_;
  SharedCancelFlag flag_;
  std::uint64_t offset_;
  std::uint64_t left_;
  bool watching_ = false;
  bool traced_ = false;  // the first read is on the step trace
  std::string spare_;
};

}  // namespace corvanta::http_stream

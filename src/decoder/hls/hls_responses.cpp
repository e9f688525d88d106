#include "decoder/hls/hls_responses.hpp"

#include <algorithm>

#include "hls/budget.hpp"
#include "mux/error_reply.hpp"

namespace corvanta::decoder {
namespace {

constexpr std::size_t kMediaChunk = 256 * 1024;

// Sends shared segment bytes a chunk at a time, so an answer never holds a
// second full copy of a segment.
class SharedBytesBody final : public mux::BodyProducer {
 public:
  explicit SharedBytesBody(media::SharedBytes bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<Result<std::string>> next(mux::CancelSignal&) override {
    const std::size_t n = std::min(kMediaChunk, bytes_->size() - pos_);
    std::string chunk(bytes_->data() + pos_, n);
    pos_ += n;
    co_return chunk;
  }

 private:
  media::SharedBytes bytes_;
  std::size_t pos_ = 0;
};

mux::Response with_headers(std::string_view content_type, std::size_t length, std::string_view cache_control) {
  mux::Response r;
  r.status = 200;
  r.headers.add("content-type", std::string(content_type));
  r.headers.add("content-length", std::to_string(length));
  r.headers.add("cache-control", std::string(cache_control));
  return r;
}

}  // namespace

mux::Response playlist_response(std::string_view method, std::string text, std::string_view content_type,
                                std::string_view cache_control) {
  auto r = with_headers(content_type, text.size(), cache_control);
  if (method != "HEAD") r.body.bytes = std::move(text);
  return r;
}

mux::Response media_response(std::string_view method, media::SharedBytes bytes, std::string_view content_type) {
  const std::size_t size = bytes ? bytes->size() : 0;
  auto r = with_headers(content_type, size, kHlsMediaCacheControl);
  if (method == "HEAD" || size == 0) return r;
  if (size <= kMediaChunk) {
    r.body.bytes = *bytes;
    return r;
  }
  r.body.producer = std::make_shared<SharedBytesBody>(std::move(bytes));
  r.body.length = size;
  return r;
}

mux::Response error_response(const ApiError& error) {
  auto r = mux::error_reply(error);
  // An HLS error comes without its own Retry-After (its error type has
  // none; the probe's carry theirs). A player asks a 503 again: a refusal
  // for want of room after the budget's wait, a start or segment still
  // under way (buffering, stopped, superseded, the listener not up yet)
  // after a moment.
  if (!error.retry_after_secs && error.status == 503)
    r.headers.set("Retry-After", std::to_string(error.message == media::kHlsBusyMessage ? media::kHlsBusyRetrySeconds
                                                                                        : kHlsUnderWayRetrySeconds));
  return r;
}

ApiError plan_error_response(std::string_view display_text) { return api_error(422, display_text); }

}  // namespace corvanta::decoder

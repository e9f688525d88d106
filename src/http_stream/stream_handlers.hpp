#pragma once
// The stream routes: "/stream" (and "/stream/<any name>") with the query of
// StreamQuery, and "/play/{hash}/{idx}". Besides streaming a file with byte
// ranges, "/stream" answers a link's status record (stat), an M3U playlist
// of its files (m3u) and a warm-up request (preload).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "app_state/probe_reads.hpp"
#include "http_torrents/status_records.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::http_stream {

// How long an open waits for the torrent's metadata.
inline constexpr std::uint64_t kStreamOpenWaitMs = 90000;
inline constexpr std::string_view kInvalidRangeBody = "invalid range\n";

// The status line and headers of a file answer.
struct StreamResponseParts {
  unsigned status = 200;  // 200 or 206
  std::string content_type;
  std::uint64_t content_length = 0;
  std::optional<std::string> content_range;
};

// content-type, x-content-type-options nosniff, content-security-policy
// sandbox, accept-ranges bytes, content-length, content-range when given;
// then the body. A streamed body is sent with content_length as its length.
mux::Response stream_headers(const StreamResponseParts& parts, mux::ResponseBody body);

// {"error": message} with the error's status.
mux::Response api_error_answer(ApiError error);

// A JSON success answer ("application/json").
mux::Response json_answer(std::string body);

// The Range header when it is visible ASCII; none otherwise.
std::optional<std::string_view> visible_range_header(const mux::Headers& headers);

// The file answer for file `index` (1-based) of a torrent the engine holds:
// 200, 206 or 416 by the Range header, headers only for HEAD. A seek
// (Range start > 0) stops the hash's warm-up jobs first. The body's reads
// are reported to `reads` (an ffprobe run's) when given.
boost::asio::awaitable<mux::Response> stream_response(SharedAppState app, std::string hash,
                                                      std::uint32_t index, mux::Headers headers,
                                                      std::string method,
                                                      std::shared_ptr<decoder::ReadWatch> reads = nullptr);

// The status record of a link: looked up when it is an info-hash, added
// first otherwise (a .torrent URL within the share of `client`, the asking
// client's key).
boost::asio::awaitable<Result<http_torrents::TorrentStatusDto, ApiError>> stream_status(
    SharedAppState app, std::string link, std::string client = {});

boost::asio::awaitable<mux::Response> stream_handler(SharedAppState app, mux::Request req);
// Reads the path parameters "hash" and "idx" of the matched route.
boost::asio::awaitable<mux::Response> play_handler(SharedAppState app, mux::Request req);

}  // namespace corvanta::http_stream

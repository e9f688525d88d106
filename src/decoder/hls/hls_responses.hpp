#pragma once
// The HTTP answers of the HLS resources: playlists, the init segment and
// media segments, with their content types and cache headers; and errors.
#include <cstdint>
#include <string>
#include <string_view>

#include "hls/fragment_store.hpp"
#include "lib/api_error.hpp"
#include "mux/http_message.hpp"

namespace corvanta::decoder {

inline constexpr std::string_view kHlsPlaylistContentType = "application/vnd.apple.mpegurl; charset=utf-8";
inline constexpr std::string_view kHlsPlaylistCacheControl = "no-cache";
inline constexpr std::string_view kHlsInitContentType = "video/mp4";
inline constexpr std::string_view kHlsSegmentContentType = "video/iso.segment";
inline constexpr std::string_view kHlsMediaCacheControl = "public, max-age=300";

// 200 with Content-Type, Content-Length and Cache-Control; a HEAD answer has
// the headers of the full text and no body.
mux::Response playlist_response(std::string_view method, std::string text, std::string_view content_type,
                                std::string_view cache_control);
// 200 with Content-Type, Content-Length and Cache-Control "public,
// max-age=300"; the stored bytes are sent without copying them whole.
mux::Response media_response(std::string_view method, media::SharedBytes bytes, std::string_view content_type);
// Retry-After of a 503 for work still under way (a segment buffering, a
// session restarting, the listener not up yet).
inline constexpr std::uint32_t kHlsUnderWayRetrySeconds = 1;
// The answer of an error: its status and {"error": message}. Every 503
// carries Retry-After: its own (a probe's answers), else the HLS budget's
// wait for a refusal for want of room, else kHlsUnderWayRetrySeconds.
mux::Response error_response(const ApiError& error);
// A segment plan that cannot be made (a duration above the limit): 422
// with the planning error's text.
ApiError plan_error_response(std::string_view display_text);

}  // namespace corvanta::decoder

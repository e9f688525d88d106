#pragma once
// The four HLS resources of one file: "master.m3u8", "stream.m3u8",
// "init.mp4" and "seg-NNNNN.m4s". Shared by "/gst" and the signed route.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "hls/session.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::decoder {

// `hash` is canonical; `resource` is compared exactly. Every URI the
// playlists carry ends in "?index=I&audio=A[&sid=S][&<link_suffix>]" (the
// signed route passes "exp=...&sig=..."). GET and HEAD answer alike except
// that HEAD on the playlists never starts a session or probes. An error is
// the answer as is: its status and {"error": message}.
// `request.client` counts the sessions per client (hls_client_key); a
// request waiting for a session start stops waiting when `gone` is raised.
// No budget unit or no ffprobe run left: 503 with Retry-After. A torrent
// of one file answers every index as index 1 (see opened_file_index).
boost::asio::awaitable<Result<mux::Response, ApiError>> serve_hls_resource(
    SharedAppState state, std::string method, std::string hash, std::string resource, media::HlsRequest request,
    std::optional<std::string> link_suffix = std::nullopt, mux::CancelSignalPtr gone = nullptr);

// The client of the request as the access layer resolved it, as one text
// per client (an IPv6 /64 is one); empty when the layer set none.
std::string hls_client_key(const mux::Request& request);
// Whether the access layer accepted credentials the request carried.
bool hls_credentials(const mux::Request& request);

// The request query of the URIs written (see above).
std::string hls_request_query(const media::HlsRequest& request, const std::optional<std::string>& link_suffix);

}  // namespace corvanta::decoder

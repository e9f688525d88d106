#pragma once
// Any method on /api/v1/hls/{hash}/{file_spec}/{resource}: the signature is
// the only credential. GET and HEAD of master.m3u8, stream.m3u8, init.mp4
// and seg-NNNNN.m4s of the file the link names, until the link expires.
//   405 "Method not allowed", 404 "Invalid torrent hash",
//   403 "Missing signature" (no integer exp), 403 "Invalid or expired signature";
// torrent lookup and HLS errors as they come, all as {"error": message}.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

// `client`: the client's key for the per-client session limit; `gone`:
// raised when the client goes away (both optional).
boost::asio::awaitable<mux::Response> v1_signed_hls(SharedAppState app, std::string hash, std::string file_spec,
                                                    std::string resource, std::string query, std::string method,
                                                    std::string client = {}, mux::CancelSignalPtr gone = nullptr);

// The search links resolve found torrents under, for the route to add a
// torrent the engine no longer holds.
void remember_source_link(const AppState& app, std::string_view hash, std::string_view link);
std::optional<std::string> lookup_source_link(const AppState& app, std::string_view hash);

}  // namespace corvanta::v1

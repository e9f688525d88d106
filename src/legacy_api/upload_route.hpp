#pragma once
// POST "/torrent/upload": adds a torrent from an uploaded .torrent file (a
// multipart form with the part "file" or "torrent", and optional title,
// poster, category, data and save parts) and answers its status.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstddef>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"

namespace corvanta::legacy_api {

inline constexpr std::size_t kTorrentFileLimit = 16777216;  // 16 MiB

// Refuses a Content-Type without a multipart boundary before reading the
// body; the route's body limit is the router's.
boost::asio::awaitable<mux::Response> upload_handler(SharedAppState app, mux::Request req);

}  // namespace corvanta::legacy_api

#pragma once
// POST "/viewed" (list, set and remove viewed marks) and POST "/cache" (the
// cache report of one torrent).
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"

namespace corvanta::legacy_api {

boost::asio::awaitable<mux::Response> viewed_handler(SharedAppState app, std::string body);
// 200 for every JSON body; an unknown or invalid hash gives Torrent null.
boost::asio::awaitable<mux::Response> cache_handler(SharedAppState app, std::string body);

}  // namespace corvanta::legacy_api

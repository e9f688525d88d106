#pragma once
// GET /api/v1/resolve: a title a paired app wants to play to its playable
// sources, from the torrents the server holds or has stored and from a
// search of the owner's indexers; each source carries a signed master link
// (never the device token).
//   200 {"available": true, "title", "sources": [...]}; 404 {"available": false}
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

boost::asio::awaitable<mux::Response> v1_resolve(SharedAppState app, mux::Request req);

}  // namespace corvanta::v1

#pragma once
// The routes the server adds to the router's own: streaming and playlists,
// the legacy torrent API.
#include "app_state/app_state.hpp"
#include "router/route_table.hpp"

namespace corvanta::server {

router::RouteTable server_routes(SharedAppState app);

}  // namespace corvanta::server

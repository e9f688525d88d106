#pragma once
// The route table of the stream handlers and playlists, for the server to
// merge into its router.
#include "app_state/app_state.hpp"
#include "router/route_table.hpp"

namespace corvanta::http_stream {

// "/stream", "/stream/{*name}" and "/play/{hash}/{idx}" (any method),
// "/playlist" and "/playlistall/all.m3u" (GET, and so HEAD).
router::RouteTable stream_routes(SharedAppState app);

}  // namespace corvanta::http_stream

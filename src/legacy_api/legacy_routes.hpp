#pragma once
// The legacy torrent API's POST routes: "/torrents", "/settings",
// "/torrent/upload" (16 MiB + 64 KiB body limit), "/viewed" and "/cache".
// The playlists and the stream routes are not part of this table.
#include "app_state/app_state.hpp"
#include "legacy_api/settings_action.hpp"
#include "router/route_table.hpp"

namespace corvanta::legacy_api {

// `hooks` reach what a settings change must refresh beyond AppState.
router::RouteTable legacy_routes(SharedAppState app, SettingsHooks hooks = {});

}  // namespace corvanta::legacy_api

namespace corvanta::router {
using legacy_api::legacy_routes;
}  // namespace corvanta::router

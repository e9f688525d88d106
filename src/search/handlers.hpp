#pragma once
// The search routes: GET and POST "/api/sources" (the owner's source list),
// GET "/torznab/api" (capabilities and RSS) and GET "/torznab/search" and
// "/torznab/search/" (JSON hits). The two search routes run at most
// kSearchesPerClient searches of one client at once; beyond that they answer
// 429.
#include "app_state/app_state.hpp"
#include "router/route_table.hpp"

namespace corvanta::search {

router::RouteTable search_routes(SharedAppState app);

// Forgets what was derived from the settings: the remembered flavours.
void notify_settings_changed(const AppState& app);

}  // namespace corvanta::search

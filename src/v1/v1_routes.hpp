#pragma once
// Every route of the client device API ("/api/v1/...") and the plain
// download test ("/download/{size}").
#include "app_state/app_state.hpp"
#include "router/route_table.hpp"

namespace corvanta::v1 {

router::RouteTable v1_routes(SharedAppState app);

}  // namespace corvanta::v1

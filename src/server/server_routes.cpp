#include "server/server_routes.hpp"

#include "http_stream/stream_routes.hpp"
#include "legacy_api/legacy_routes.hpp"
#include "search/handlers.hpp"
#include "v1/v1_routes.hpp"

namespace corvanta::server {

router::RouteTable server_routes(SharedAppState app) {
  router::RouteTable table;
  table.merge(http_stream::stream_routes(app));
  // Search routes; a legacy settings change forgets the remembered flavours.
  table.merge(search::search_routes(app));
  legacy_api::SettingsHooks hooks;
  hooks.clear_flavour_cache = [app] { search::notify_settings_changed(*app); };
  table.merge(legacy_api::legacy_routes(app, std::move(hooks)));
  // Client device API under "/api/v1/" and the download test.
  table.merge(v1::v1_routes(app));
  return table;
}

}  // namespace corvanta::server

#include "server/server_routes.hpp"

#include "http_stream/stream_routes.hpp"
#include "legacy_api/legacy_routes.hpp"
#include "v1/v1_routes.hpp"

namespace corvanta::server {

router::RouteTable server_routes(SharedAppState app) {
  router::RouteTable table;
  table.merge(http_stream::stream_routes(app));
  // No flavour cache to clear until search exists.
  table.merge(legacy_api::legacy_routes(app));
  // Client device API under "/api/v1/" and the download test.
  table.merge(v1::v1_routes(app));
  return table;
}

}  // namespace corvanta::server

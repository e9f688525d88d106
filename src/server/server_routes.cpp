#include "server/server_routes.hpp"

#include "decoder/gst_route.hpp"
#include "http_stream/stream_routes.hpp"
#include "legacy_api/legacy_routes.hpp"

namespace corvanta::server {

router::RouteTable server_routes(SharedAppState app) {
  router::RouteTable table;
  table.merge(http_stream::stream_routes(app));
  // No flavour cache to clear until search exists.
  table.merge(legacy_api::legacy_routes(app));
  // HLS of a torrent's file: "/gst/{hash}/{resource}".
  table.merge(decoder::gst_routes(app));
  return table;
}

}  // namespace corvanta::server

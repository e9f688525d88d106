#pragma once
// The one router of the server: every route behind the access layer.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "mux/http_message.hpp"
#include "router/route_table.hpp"

namespace corvanta::router {

// What the router needs beyond AppState; function members may be empty.
struct RouterInputs {
  SharedAppState app;
  // The public URL list currently published (PublicUrls::published).
  std::function<std::vector<std::string>()> public_urls;
  std::function<void()> clear_flavour_cache;
  std::function<boost::asio::awaitable<void>(const CorvantaSettings&)> push_engine_limits;
  // The machine name for the base host names; machine_name() when unset.
  std::optional<std::optional<std::string>> machine;
};

// True when the text is the info-hash of a torrent the server holds
// (KnownHashes) or has stored (the torrents table, asked on the blocking
// pool; a stored row is added to KnownHashes). A database error is "unknown".
boost::asio::awaitable<bool> is_known_torrent(SharedAppState app, std::string text);

// The service's own routes: "/echo", "/health", "/api/status", "/api/config".
RouteTable service_routes(const RouterInputs& inputs);

// The route table (service routes plus `extra`) behind the access layer.
mux::Handler build_router(RouterInputs inputs, RouteTable extra = {});

}  // namespace corvanta::router

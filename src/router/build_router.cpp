/*
 * Assembles the server's single request handler: a route table wrapped in access middleware.
 * build_router fills the table with the service routes and then the caller's, gives the access
 * layer its sources of settings, addresses and torrent lookups, and returns a handler that passes
 * requests on to the table. The table is no longer changed once the handler exists, and inputs.app
 * must be set.
 */
#include "router/build_router.hpp"

#include "auth/access_layer.hpp"
#include "auth/infohash.hpp"
#include "auth/password_pool.hpp"
#include "db/blocking.hpp"
#include "db/torrent_rows.hpp"
#include "router/base_hosts.hpp"
#include "ui/owner_api.hpp"
#include "ui/panel_assets.hpp"

namespace corvanta::router {

namespace {
// A named job rather than a lambda: g++ 12 mishandles lambda temporaries with
// captured strings inside co_await expressions.
struct LookupJob {
  std::string hash;
  Result<std::optional<TorrentRecord>> operator()(Db& db) const { return get_torrent_record(db, hash); }
};
}  // namespace

// Memory is asked first and the database only on a miss. Text that is no info-hash, or a null app,
// is answered false before either is touched.
boost::asio::awaitable<bool> is_known_torrent(SharedAppState app, std::string text) {
  auto hash = auth::canonical_infohash(text);
  if (!hash || !app) co_return false;
  if (app->known_hashes && app->known_hashes->contains_link(*hash)) co_return true;
  LookupJob job{*hash};
  auto row = co_await run_blocking(app->db, std::move(job));
  if (!row || !*row) co_return false;
  if (app->known_hashes) app->known_hashes->insert_link(*hash);
  co_return true;
}

RouteTable service_routes(const RouterInputs& inputs) {
  const AppState& app = *inputs.app;
  auto ctx = std::make_shared<const ui::OwnerApiContext>(ui::OwnerApiContext{
      app.config, app.db, app.engine, app.viewer_secret, app.certificates, app.listen_port,
      inputs.public_urls, inputs.clear_flavour_cache, inputs.push_engine_limits});
  RouteTable t;
  t.add("/echo", get(), ui::echo_handler());
  t.add("/health", get(), ui::health_handler(ctx));
  t.add("/api/status", get(), ui::owner_status_handler(ctx));
  t.add("/api/config", post(), ui::owner_config_handler(ctx));
  // The owner panel: its page and its files, from memory.
  t.add("/", get(), ui::index_page_handler());
  t.add("/index.html", get(), ui::index_page_handler());
  for (const auto& file : ui::panel_files()) t.add(std::string(file.path), get(), ui::panel_file_handler(file));
  return t;
}

namespace {
// Holds the table for as long as the request runs.
boost::asio::awaitable<mux::Response> dispatch_routes(std::shared_ptr<const RouteTable> table,
                                                      mux::Request req) {
  // Awaiting here, rather than returning dispatch's awaitable, keeps this frame and its table
  // pointer alive until the response is ready.
  co_return co_await table->dispatch(std::move(req));
}
}  // namespace

mux::Handler build_router(RouterInputs inputs, RouteTable extra) {
  auto table = std::make_shared<RouteTable>(service_routes(inputs));
  // Service routes go in first, so they win over an extra route with the same pattern.
  table->merge(std::move(extra));

  SharedAppState app = inputs.app;
  auth::AccessLayerSources sources;
  sources.config = app->config;
  // Read at each call, so changed settings need no new router; the base host list below is fixed
  // at build time.
  sources.settings = [app] { return app->db.current_settings(); };
  sources.public_urls = inputs.public_urls;
  sources.viewer_secret = app->viewer_secret;
  sources.known_torrent = [app](std::string hash) { return is_known_torrent(app, std::move(hash)); };
  sources.password_pool = auth::password_hash_executor();
  // Two levels of optional: unset reads the system's name, while set but empty means no machine
  // name at all.
  auto machine = inputs.machine ? *inputs.machine : machine_name();
  auto layer = std::make_shared<auth::AccessLayer>(
      std::move(sources), base_allowed_hosts(machine, app->config.allowed_hosts));

  return auth::access_middleware(
      std::move(layer), [table = std::shared_ptr<const RouteTable>(table)](mux::Request req) {
        return dispatch_routes(table, std::move(req));
      });
}

}  // namespace corvanta::router

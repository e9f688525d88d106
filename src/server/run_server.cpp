/*
 * Starts the whole server in dependency order and stops it again. The database and settings come
 * first because they shape the working configuration; then the engine, the TLS material, the
 * listening socket and the application state are built, each from the ones before it. Requests are
 * accepted once the mux runs, slightly before the public URLs are known, and a locked slot bridges
 * that gap. Blocking steps go to the blocking pool while the coroutine waits. Shutdown stops the
 * producers of work first and the connection threads last.
 */
#include "server/run_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <openssl/ssl.h>

#include "acme/node_identity.hpp"
#include "async/blocking.hpp"
#include "data_files/ca_bundle.hpp"
#include "data_files/new_data.hpp"
#include "db/secrets.hpp"
#include "decoder/hls/hls_sessions.hpp"
#include "db/settings_store.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/engine_limits.hpp"
#include "platform/platform.hpp"
#include "router/build_router.hpp"
#include "server/announcers.hpp"
#include "search/handlers.hpp"
#include "search/link_keys.hpp"
#include "search/sources.hpp"
#include "server/bind_address.hpp"
#include "server/blocking_pool.hpp"
#include "server/engine_start_config.hpp"
#include "server/server_routes.hpp"

namespace corvanta::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void print_err_line(const std::string& text) {
  // The line is joined before writing so that it goes out in a single call.
  std::string line = text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void install_tls_provider() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(0, nullptr); });
}

struct StartupDb {
  Db db;
  CorvantaSettings settings;
  std::string viewer_secret;
  StreamSecret stream_secret{};
};

// Database, settings and the two secrets; runs on the blocking pool.
struct StartupDbInit {
  ServerConfig config;
  asio::any_io_executor blocking;
  Result<StartupDb, std::string> operator()() const {
    // A missing CA bundle is only a warning and start-up goes on; a failure in any later step ends
    // it.
    if (auto bundle = locate_ca_bundle(config.data_dir, platform::env("SSL_CERT_FILE")); !bundle)
      print_err_line("[corvanta] ca-bundle warning: " + bundle.error());
    auto db = open_db(config.db_path, blocking);
    if (!db) return err(std::move(db).error());
    auto settings = load_settings(*db);
    if (!settings) return err(std::move(settings).error());
    auto viewer = load_or_create_viewer_secret(*db);
    if (!viewer) return err(std::move(viewer).error());
    auto stream = load_or_create_v1_stream_secret(*db);
    if (!stream) return err(std::move(stream).error());
    return StartupDb{std::move(*db), std::move(*settings), std::move(*viewer), *stream};
  }
};

asio::awaitable<Result<StartupDb, std::string>> startup_db_init(const ServerConfig& config,
                                                                asio::any_io_executor blocking) {
  StartupDbInit job{config, blocking};
  try {
    // The job owns copies of its inputs, so nothing on the pool thread refers back to this
    // coroutine's arguments. An exception from the job becomes an ordinary start-up error.
    co_return co_await async::run_blocking(blocking, std::move(job));
  } catch (const std::exception& e) {
    co_return err("startup db init join error: " + std::string(e.what()));
  }
}

// Trackers file, port mapping choice and peer listen addresses: file and
// socket work, so on the blocking pool.
struct StartFactsJob {
  ServerConfig working;
  CorvantaSettings settings;
  EngineStartFacts operator()() const { return engine_start_facts(working, settings); }
};

Result<tcp::acceptor, std::string> bind_socket(const asio::any_io_executor& ex,
                                               const ServerConfig& working) {
  auto addr = bind_address(working.host, working.port);
  if (!addr) return err(std::move(addr).error());
  std::string text = socket_addr_text(working.host, working.port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(addr->ip.text(), ec);
  if (ec) return err("bind " + text + ": could not resolve to any address");
  tcp::endpoint ep(ip, addr->port);
  tcp::acceptor acceptor(ex);
  acceptor.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` still holds the first failure when it
  // is tested below. The reuse option has to be set before the bind to have an effect.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::string hint;
    // Only a taken port gets the hint, since the user can cure that by choosing another one.
    if (ec == asio::error::address_in_use)
      hint = " (port " + std::to_string(working.port) +
             " is taken: set PORT, or listenPort in the settings, to a free port)";
    return err("bind " + text + ": " + ec.message() + hint);
  }
  return acceptor;
}

// The engine part of POST "/settings" and "/api/config": the new limits go
// to the running engine; a failure is not reported.
asio::awaitable<void> push_limits(SharedEngine engine, ServerConfig config, CorvantaSettings settings) {
  // Taken by value because the coroutine may outlast the caller's references. No engine means
  // nothing to update.
  if (!engine) co_return;
  std::string patch = serialize_limits_patch(http_torrents::engine_limits_patch(config, settings));
  auto ignored = co_await update_engine_config(std::move(engine), std::move(patch));
  (void)ignored;
}

// The public URLs exist only from the end of start-up on; the router asks
// for them earlier.
struct PublicUrlsSlot {
  // Guards the pointer below, which run_server sets while request threads may already be calling
  // published(). Until then the list is empty.
  std::mutex mu;
  std::shared_ptr<urls::PublicUrls> urls;
  std::vector<std::string> published() {
    std::lock_guard lock(mu);
    return urls ? urls->published() : std::vector<std::string>{};
  }
};

// The URL set from the facts of this moment.
asio::awaitable<urls::ServerUrlSet> current_url_set(ServerConfig working, Db db,
                                                    std::shared_ptr<mux::DynamicCertResolver> certs,
                                                    std::uint16_t port,
                                                    std::shared_ptr<async::WatchReceiver<acme::DirectTlsState>> direct) {
  // Read anew on each call, so a refresh sees settings saved since the last one.
  auto settings = db.current_settings();
  auto facts = urls::base_url_facts(working, *settings, certs->has_certificate(), port);
  // Direct TLS: host names under the node id, and the address the coordinator saw.
  if (direct) {
    // A copy of the state is taken, so the values below all belong to the same moment.
    const acme::DirectTlsState d = direct->borrow();
    urls::DirectHostNamer namer;
    // Without both the node id and the domain the namer stays empty, but the address and the
    // attempt flag are still passed on.
    if (d.node_id && d.domain) {
      namer = [id = *d.node_id, domain = *d.domain](const IpAddress& ip) {
        return acme::direct_host_name(ip, id, domain);
      };
    }
    urls::add_direct_tls_facts(facts, std::move(namer), d.public_address, d.attempt_finished);
  }
  co_return co_await urls::compute_server_urls(std::move(facts));
}

struct CurrentUrlSet {
  ServerConfig working;
  Db db;
  std::shared_ptr<mux::DynamicCertResolver> certs;
  std::uint16_t port = 0;
  // A receiver, not a sender: the refresher ends once the senders are gone.
  std::shared_ptr<async::WatchReceiver<acme::DirectTlsState>> direct;
  asio::awaitable<urls::ServerUrlSet> operator()() const {
    // The members are copied into the new coroutine's own parameters, so the result can still be
    // awaited after this object is gone.
    return current_url_set(working, db, certs, port, direct);
  }
};

struct AppStateJob {
  AppStateInputs inputs;
  // Moves the inputs out, so the job can run once only; that is why this operator is not const.
  Result<SharedAppState, std::string> operator()() { return new_app_state(std::move(inputs)); }
};

}  // namespace

bool serving_tls(const RunningServer& server) {
  // Asks the resolver at the time of the call, so the answer changes when a certificate is loaded
  // later.
  return server.listener.certs && server.listener.certs->has_certificate();
}

asio::awaitable<Result<RunningServer, std::string>> run_server(ServerConfig config) {
  auto runtime = co_await asio::this_coro::executor;
  auto blocking = blocking_executor();

  install_tls_provider();

  // Later steps look for the CA bundle and write the trackers file in this folder, so it is
  // prepared before them.
  if (auto dir = prepare_data_dir(config.data_dir); !dir) co_return err(std::move(dir).error());

  auto started_db = co_await startup_db_init(config, blocking);
  if (!started_db) co_return err(std::move(started_db).error());
  StartupDb store = std::move(*started_db);

  // From here on `working` is used instead of `config`, because stored network settings may
  // replace the host or port side of the configuration.
  ServerConfig working = working_config(config, store.settings);

  StartFactsJob facts_job{working, store.settings};
  EngineStartFacts facts;
  try {
    facts = co_await async::run_blocking(blocking, std::move(facts_job));
  } catch (const std::exception& e) {
    co_return err("startup db init join error: " + std::string(e.what()));
  }
  EngineConfig engine_config = build_engine_config(working, store.settings, facts);
  std::string config_json;
  try {
    config_json = serialize_engine_config(engine_config);
  } catch (const std::exception& e) {
    co_return err("serialize config: " + std::string(e.what()));
  }

  auto engine_started = co_await start_engine(blocking, std::move(config_json));
  if (!engine_started) co_return err(engine_started.error().message);
  SharedEngine engine = std::move(*engine_started);

  // One resolver is shared by the TLS loader, the listener and the URL computation, so a
  // certificate stored in it later reaches all three without a restart.
  auto certs = std::make_shared<mux::DynamicCertResolver>();
  auto tls = co_await load_tls_material(working, certs, blocking);
  if (!tls) co_return err(std::move(tls).error());

  auto acceptor = bind_socket(runtime, working);
  if (!acceptor) co_return err(std::move(acceptor).error());
  boost::system::error_code local_ec;
  // With port 0 configured the system picks the port, so the number is read back from the socket
  // and used in everything that follows.
  auto local = acceptor->local_endpoint(local_ec);
  if (local_ec) co_return err("local_addr: " + local_ec.message());
  const std::uint16_t port = local.port();

  // Search: .torrent URLs may reach private addresses of the search sources'
  // origins, and get their keys back.
  AppStateInputs inputs{working, store.db,    engine,  store.viewer_secret, store.stream_secret,
                        certs,   port,        nullptr, runtime,             search::torrent_url_origins(working, store.db),
                        search::torrent_url_keys(working, store.db)};
  AppStateJob app_job{std::move(inputs)};
  auto built = co_await async::run_blocking(blocking, std::move(app_job));
  if (!built) co_return err(std::move(built).error());
  SharedAppState app = std::move(*built);
  // The HLS reaper: clears the HLS work folder, then reaps idle sessions.
  decoder::start_hls_reaper(app, runtime);

  auto slot = std::make_shared<PublicUrlsSlot>();
  router::RouterInputs router_inputs;
  router_inputs.app = app;
  router_inputs.public_urls = [slot] { return slot->published(); };
  // Weak pointers in these two callbacks keep them from prolonging the life of the state or the
  // engine. Once the engine is gone, lock() gives null and push_limits returns at once.
  router_inputs.clear_flavour_cache = [weak = std::weak_ptr<const AppState>(app)] {
    if (auto held = weak.lock()) search::notify_settings_changed(*held);
  };
  router_inputs.push_engine_limits = [engine = std::weak_ptr<EngineHandle>(engine),
                                      working](const CorvantaSettings& settings) {
    return push_limits(engine.lock(), working, settings);
  };
  mux::Handler router = router::build_router(std::move(router_inputs), server_routes(app));

  // hardware_concurrency() may report 0 when the count is unknown; at least one thread is always
  // made.
  auto io = std::make_shared<mux::IoPool>(std::max(1u, std::thread::hardware_concurrency()));
  // The acceptor and the router are handed over here and requests can arrive from now on, so
  // whatever the router calls must already cope with unfinished start-up.
  auto mux_handle = mux::spawn_mux(std::move(*acceptor), port, std::move(router), certs, *io);
  if (!mux_handle) co_return err(std::move(mux_handle).error());

  CurrentUrlSet url_source{working, store.db, certs, port,
                           std::make_shared<async::WatchReceiver<acme::DirectTlsState>>(tls->direct->subscribe())};
  // The first set is computed before anything is published. It seeds the watched value, the public
  // URLs and the list returned to the caller, so all three start out equal.
  urls::ServerUrlSet url_set = co_await url_source();
  auto url_value = std::make_shared<async::WatchSender<urls::ServerUrlSet>>(url_set);
  urls::PublicUrlsOptions url_options{working.beacon_urls, working.pair_url};
  auto public_urls =
      urls::new_public_urls(std::move(url_options), store.settings.FriendlyName, url_set,
                            announcers_for(app, runtime));
  {
    // Fills the slot the router has been reading; the lock is needed because the connection
    // threads are already running.
    std::lock_guard lock(slot->mu);
    slot->urls = public_urls;
  }
  // Subscribes while `tls` is still held here; it is moved into the result further down.
  urls::spawn_url_refresher(runtime, urls::watch_changes(tls->direct->subscribe()),
                            urls::UrlSetSource(url_source), *url_value, public_urls);

  MaintenanceHandle maintenance = spawn_maintenance_loop(app);

  RunningServer server;
  server.server_urls = url_set.urls;
  // The locals are moved only now, after their last use above. `port` is the port really bound,
  // not the configured one.
  server.engine = std::move(engine);
  server.listener.certs = certs;
  server.listener.mux = std::move(*mux_handle);
  server.listener.port = port;
  server.listener.io = std::move(io);
  server.tls = std::move(*tls);
  server.public_urls = std::move(public_urls);
  server.app = std::move(app);
  server.url_value = std::move(url_value);
  server.maintenance = std::move(maintenance);
  server.bound_port = port;
  server.data_dir = working.data_dir;
  co_return server;
}

asio::awaitable<void> shutdown_server(RunningServer server) {
  // Awaited first, so the maintenance loop has been told to stop before the parts below are taken
  // down. Every member that is a pointer is tested, so an incomplete RunningServer can be passed
  // as well.
  co_await stop_maintenance(server.maintenance);
  if (server.public_urls) urls::stop_public_urls(*server.public_urls);
  // Signals the certificate renewal to end; this does not wait for it.
  if (server.tls.renew_stop) server.tls.renew_stop->send(true);
  if (server.app && server.app->ops && server.app->ops->prewarm) server.app->ops->prewarm->cancel_all();
  // Every HLS session stopped, each ffmpeg killed and reaped, while the
  // listener still serves their loopback reads.
  if (server.app) co_await decoder::stop_hls_reaper(server.app);
  if (server.listener.mux) server.listener.mux->stop();
  // The engine goes down after the listener has been stopped, so new requests no longer reach it
  // while it closes.
  if (server.engine) co_await shutdown_engine(server.engine);
  // Connections have been told to end; their threads finish what is queued.
  if (server.listener.io) server.listener.io->stop();
}

}  // namespace corvanta::server

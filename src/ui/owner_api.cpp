/*
 * Answers the echo, health, owner status and owner configuration requests as text or JSON. Each
 * factory that needs the context captures it as a shared pointer and passes a copy to a coroutine,
 * which keeps it alive until the answer is ready. Reads are lenient: a failing engine or torrent
 * list leaves defaults in the answer. The configuration update is strict: it stops at the first
 * refusal, and touches the flavour cache and the engine only after the settings are saved. Both
 * owner answers derive the password state and viewer token from one settings value.
 */
#include "ui/owner_api.hpp"

#include <algorithm>
#include <limits>

#include "auth/access_rules.hpp"
#include "auth/owner_credentials.hpp"
#include "db/blocking.hpp"
#include "db/settings_store.hpp"
#include "db/torrent_rows.hpp"
#include "ffi/engine_ops.hpp"
#include "http_torrents/settings_records.hpp"
#include "http_torrents/status_records.hpp"
#include "lib/api_error.hpp"
#include "lib/json_reader.hpp"
#include "lib/version.hpp"
#include "lib/white_space.hpp"
#include "mux/cert_resolver.hpp"
#include "netcfg/network_settings.hpp"
#include "ui/owner_config_patch.hpp"

namespace corvanta::ui {

namespace {

using Json = nlohmann::ordered_json;
using boost::asio::awaitable;

// A named job rather than a lambda: g++ 12 mishandles lambda temporaries with
// captures inside co_await expressions.
struct SaveJob {
  // Holds just the members the patch has set, since patch_to_json leaves the others out. The job
  // owns it, so it can be moved to where the database work runs.
  nlohmann::json patch;
  Result<CorvantaSettings> operator()(Db& db) const { return save_settings(db, patch); }
};

// Json is ordered_json, which keeps members in the order they were assigned, so the assignments in
// the handlers set the layout of the answer.
mux::Response json_response(unsigned status, const Json& body) {
  return mux::Response::text(status, http_torrents::json_text(body), "application/json");
}

// A context without a resolver counts as having no certificate.
bool has_cert(const OwnerApiContext& ctx) {
  return ctx.certificates && ctx.certificates->has_certificate();
}

// The function member may be empty, and calling an empty std::function throws; no source then
// means no URLs.
std::vector<std::string> current_public_urls(const OwnerApiContext& ctx) {
  return ctx.public_urls ? ctx.public_urls() : std::vector<std::string>{};
}

// A key made up of white space only is reported as not set.
bool not_blank(const std::string& s) { return !trim_white_space(s).empty(); }

// application/json or application/*+json, parameters ignored.
bool is_json_content_type(const mux::Request& req) {
  const std::string* ct = req.headers.get("content-type");
  if (!ct) return false;
  // "Application/JSON; charset=utf-8" is cut at the semicolon, trimmed and lowered to
  // "application/json". Without a semicolon, find gives npos and substr takes the whole value.
  // "application/problem+json" passes below, "text/json" does not.
  std::string essence = ascii_lower(trim_white_space(std::string_view(*ct).substr(0, ct->find(';'))));
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

// Reads a mark that must have been attached to the request before the handler runs; no credentials
// are checked here. A request without the mark counts as not verified.
bool owner_verified(const mux::Request& req) {
  const auto* v = req.ext.get<auth::OwnerSurfaceVerified>();
  return v && v->value;
}

Json live_summary(const EngineTorrentStatus& s) {
  Json j;
  j["hash"] = s.hash;
  // A torrent without a title is shown under its name, so the entry is not left blank when a name
  // exists.
  j["title"] = s.title.empty() ? s.name : s.title;
  j["size"] = s.torrent_size;
  j["files"] = s.file_stats.size();
  j["active_readers"] = s.active_readers;
  j["active_peers"] = s.active_peers;
  j["connected_seeders"] = s.connected_seeders;
  j["download_speed"] = s.download_speed;
  return j;
}

// Built from a stored record, so it leaves out the reader, peer and speed figures of live_summary.
Json kept_summary(const TorrentRecord& r) {
  Json j;
  j["hash"] = r.hash;
  j["title"] = r.title;
  j["size"] = r.torrent_size;
  j["files"] = r.file_stats.size();
  return j;
}

}  // namespace

mux::Response owner_api_error(unsigned status, std::string_view message) {
  return mux::Response::text(status, api_error_body(message), "application/json");
}

// Takes the list by value because it may add to it. A custom URL that is already listed keeps its
// place rather than moving to the front: with A, C published and C as the custom URL, the result
// is still A, C.
std::vector<std::string> owner_status_urls(const ServerConfig& config,
                                           const CorvantaSettings& settings,
                                           std::vector<std::string> urls) {
  auto net = netcfg::effective_network_settings(config, settings);
  if (net.mode == "custom" && net.custom_url.starts_with("https://") &&
      std::find(urls.begin(), urls.end(), net.custom_url) == urls.end())
    urls.insert(urls.begin(), net.custom_url);
  return urls;
}

mux::Handler echo_handler() {
  return [](mux::Request) -> awaitable<mux::Response> {
    co_return mux::Response::text(200, std::string(kNameVersion));
  };
}

// Coroutines take their state by value, so a running request never depends
// on the handler object that started it.
awaitable<mux::Response> health(SharedOwnerApi ctx) {
  {
    EngineHealth health;  // ok false, no torrents, no readers
    if (ctx->engine) {
      // A failed call leaves `health` at its defaults, so a missing engine and a failing one give
      // the same answer: ok false with status 503.
      auto r = co_await get_engine_stats(ctx->engine);
      if (r) health = *r;
    }
    // Members sorted by name; the engine's error text is not shown.
    nlohmann::json body;
    body["ok"] = health.ok;
    body["readers"] = health.readers;
    body["tls"] = has_cert(*ctx);
    body["torrents"] = health.torrents;
    body["version"] = kNameVersion;
    co_return mux::Response::text(health.ok ? 200 : 503, body.dump(), "application/json");
  }
}

mux::Handler health_handler(SharedOwnerApi ctx) {
  return [ctx](mux::Request) { return health(ctx); };
}

// Answers 200 with ok true even when the engine or the record list fails; the list concerned is
// then empty and its count 0.
awaitable<mux::Response> owner_status(SharedOwnerApi ctx) {
  {
    // Read once and used for the whole answer, so the password flag, token, key flags and network
    // part can't come from different settings, even if an update lands while the coroutine is
    // suspended.
    auto settings = ctx->db.current_settings();
    std::vector<EngineTorrentStatus> live;
    if (ctx->engine) {
      if (auto r = co_await list_engine_torrents(ctx->engine)) live = std::move(*r);
    }
    std::vector<TorrentRecord> kept;
    if (auto r = co_await run_blocking(ctx->db, [](Db& db) { return list_torrent_records(db); }))
      kept = std::move(*r);

    auto password = auth::effective_owner_password(ctx->config, *settings);
    std::string token = auth::viewer_token(ctx->viewer_secret, password.token_key());
    // Summed from the same list that fills live_torrents, so the total matches the rows: two
    // torrents with 2 and 3 readers give 5.
    std::uint64_t readers = 0;
    Json live_json = Json::array();
    for (const auto& s : live) {
      readers += s.active_readers;
      live_json.push_back(live_summary(s));
    }
    Json kept_json = Json::array();
    for (const auto& r : kept) kept_json.push_back(kept_summary(r));

    Json body;
    body["ok"] = true;
    body["version"] = kNameVersion;
    body["port"] = ctx->listen_port;
    body["tls"] = has_cert(*ctx);
    body["urls"] = owner_status_urls(ctx->config, *settings, current_public_urls(*ctx));
    body["mem_total_mb"] = ctx->config.mem_total_mb;
    body["torrents"] = live.size();
    body["kept"] = kept.size();
    body["readers"] = readers;
    body["live_torrents"] = std::move(live_json);
    body["kept_torrents"] = std::move(kept_json);
    body["hasPassword"] = !password.empty();
    body["hasJackettKey"] = not_blank(settings->jackettKey);
    body["hasProwlarrKey"] = not_blank(settings->prowlarrKey);
    // The optional is tested before it is read, and a blank URL counts as none.
    body["hasEnvIndexer"] = ctx->config.indexer_url && not_blank(*ctx->config.indexer_url);
    body["network"] = netcfg::to_json(netcfg::network_status(ctx->config, *settings, ctx->listen_port));
    body["settings"] = http_torrents::to_json(http_torrents::settings_view(*settings));
    // An empty token is left out altogether, so clients must expect the member to be missing.
    if (!token.empty()) body["viewerToken"] = token;
    co_return json_response(200, body);
  }
}

mux::Handler owner_status_handler(SharedOwnerApi ctx) {
  return [ctx](mux::Request) { return owner_status(ctx); };
}

// Nothing is stored before step 5, so any refusal up to there leaves the settings as they were.
// The order of the steps decides which status a request with several faults gets: malformed JSON
// from an unverified caller gives 400, not 403.
awaitable<mux::Response> owner_config_update(SharedOwnerApi ctx, mux::Request req) {
  {
    // 1. The body as JSON, refused before anything else is looked at.
    if (!is_json_content_type(req))
      co_return owner_api_error(415, "Expected request with `Content-Type: application/json`");
    // The route's body limit is enforced by the router's body wrapper.
    auto text = co_await req.body.read_all(std::numeric_limits<std::size_t>::max());
    // Exceeding the route's limit surfaces as TooLarge and becomes 413; other read failures become
    // 400.
    if (!text) {
      if (text.error().kind == mux::BodyErrorKind::TooLarge)
        co_return owner_api_error(413, "Failed to buffer the request body: length limit exceeded");
      co_return owner_api_error(400, "Failed to buffer the request body: " + text.error().message);
    }
    auto body = read_json(*text);
    if (!body) co_return owner_api_error(400, "Failed to parse the request body as JSON: " + body.error().message);
    // 2. Only the verified owner changes the configuration.
    if (!owner_verified(req)) co_return owner_api_error(403, "Owner verification required");
    // 3-4. Validation.
    auto patch = apply_owner_config_patch(*body);
    if (!patch) co_return owner_api_error(400, patch.error());
    // The patch is an ordered_json while SaveJob holds a plain json; writing it out and parsing it
    // again converts between the two types.
    nlohmann::json patch_json = nlohmann::json::parse(patch_to_json(*patch).dump());
    // 5. Save.
    SaveJob job{std::move(patch_json)};
    auto saved = co_await run_blocking(ctx->db, std::move(job));
    // Returning here keeps the flavour cache and the engine limits untouched when the save fails.
    if (!saved) co_return owner_api_error(500, "failed to update config: " + saved.error());
    // 6-7. Forget indexer flavours; push the engine limits.
    if (ctx->clear_flavour_cache) ctx->clear_flavour_cache();
    // Gets the settings the save returned, and is awaited, so the answer goes out only after the
    // push has ended.
    if (ctx->push_engine_limits) co_await ctx->push_engine_limits(*saved);
    // 8. Answer from the new settings.
    auto password = auth::effective_owner_password(ctx->config, *saved);
    // Derived from the saved settings, so after a password change the client receives the token
    // that goes with the new state.
    std::string token = auth::viewer_token(ctx->viewer_secret, password.token_key());
    Json out;
    out["ok"] = true;
    out["hasPassword"] = !password.empty();
    if (!token.empty()) out["viewerToken"] = token;
    out["hasJackettKey"] = not_blank(saved->jackettKey);
    out["hasProwlarrKey"] = not_blank(saved->prowlarrKey);
    out["restartRequired"] =
        netcfg::network_status(ctx->config, *saved, ctx->listen_port).restartRequired;
    out["settings"] = http_torrents::to_json(http_torrents::settings_view(*saved));
    co_return json_response(200, out);
  }
}

// The request is moved into the coroutine's own parameter, where its body stays alive while it is
// being read.
mux::Handler owner_config_handler(SharedOwnerApi ctx) {
  return [ctx](mux::Request req) { return owner_config_update(ctx, std::move(req)); };
}

}  // namespace corvanta::ui

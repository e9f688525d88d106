/*
 * Answers the source list and search routes with coroutines. A change of sources passes through
 * body checks, the owner check and a blocking job that loads, patches and saves the settings under
 * one mutex; only after a successful save are remembered flavours dropped and the new list sent.
 * Both search routes parse the same query type and meet in search_for, which limits searches per
 * client, runs the fan-out and strips keys from the hits for anyone but the verified owner. They
 * differ just in how they pick the text and render the hits.
 */
#include "search/handlers.hpp"

#include <limits>

#include "auth/access_rules.hpp"
#include "auth/client_address.hpp"
#include "db/blocking.hpp"
#include "db/settings_store.hpp"
#include "http_torrents/status_records.hpp"
#include "lib/api_error.hpp"
#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"
#include "mux/error_reply.hpp"
#include "search/client_searches.hpp"
#include "search/fanout.hpp"
#include "search/link_keys.hpp"
#include "search/sources.hpp"
#include "search/sources_patch.hpp"
#include "search/torznab_feed.hpp"

namespace corvanta::search {
namespace {

using boost::asio::awaitable;
using Json = nlohmann::json;

// A search ends within its sources' time-outs; most answer far sooner.
constexpr std::uint32_t kSearchRetryAfterSecs = 5;

mux::Response search_api_error(const ApiError& error) { return mux::error_reply(error); }

mux::Response json_answer(const nlohmann::ordered_json& body) {
  return mux::Response::text(200, http_torrents::json_text(body), "application/json");
}

// A request without the marker counts as not verified.
bool owner_verified(const mux::Request& req) {
  const auto* v = req.ext.get<auth::OwnerSurfaceVerified>();
  return v && v->value;
}

// application/json or application/*+json, parameters ignored.
bool is_json_content_type(const mux::Request& req) {
  // Without a ";" find gives npos and substr keeps the whole value. "Application/Vnd.x+JSON;
  // charset=utf-8" is reduced to "application/vnd.x+json" and accepted.
  const std::string* ct = req.headers.get("content-type");
  if (!ct) return false;
  const std::string essence = ascii_lower(trim_white_space(std::string_view(*ct).substr(0, ct->find(';'))));
  return essence == "application/json" || (essence.starts_with("application/") && essence.ends_with("+json"));
}

// The JSON body, refused before anything else is looked at.
awaitable<Result<Json, ApiError>> read_json_body(mux::Request& req) {
  if (!is_json_content_type(req))
    co_return err(api_error(415, "Expected request with `Content-Type: application/json`"));
  // The route's body limit is enforced by the router's body wrapper.
  auto text = co_await req.body.read_all(std::numeric_limits<std::size_t>::max());
  if (!text) {
    if (text.error().kind == mux::BodyErrorKind::TooLarge)
      co_return err(api_error(413, "Failed to buffer the request body: length limit exceeded"));
    co_return err(api_error(400, "Failed to buffer the request body: " + text.error().message));
  }
  auto body = read_json(*text);
  if (body) co_return std::move(*body);
  // Too deep nesting is the one parse fault whose own message reaches the client; the others share
  // a fixed text.
  if (body.error().fault == JsonFault::too_deep)
    co_return err(api_error(400, "Failed to parse the request body as JSON: " + body.error().message));
  co_return err(api_error(400, "Failed to parse the request body as JSON"));
}

// Load, change and save under the sources lock, so that two overlapping
// changes never lose one another.
struct SourcesChangeJob {
  ServerConfig config;
  Json request;
  // Shared with the application state, so every job locks the same mutex and the mutex lives as
  // long as a job that still holds it.
  std::shared_ptr<std::mutex> write_lock;
  // Either `saved` is set, or `error` holds the answer for the client.
  struct Outcome {
    std::optional<CorvantaSettings> saved;
    ApiError error;
  };
  // Failures met here travel inside Outcome so that their own status codes survive, such as those
  // of apply_sources_patch. A failure of the outer Result has no such code and becomes a 500 in
  // update_sources.
  Result<Outcome> operator()(Db& db) const {
    std::lock_guard lock(*write_lock);
    auto loaded = load_settings(db);
    if (!loaded) return Outcome{std::nullopt, api_error(500, "failed to read settings: " + loaded.error())};
    // apply_sources_patch fills this with what has to be written, and only this patch is saved,
    // not the whole loaded settings.
    Json patch = Json::object();
    if (auto applied = apply_sources_patch(config, *loaded, request, patch); !applied)
      return Outcome{std::nullopt, std::move(applied).error()};
    auto saved = save_settings(db, patch);
    if (!saved) return Outcome{std::nullopt, api_error(500, "failed to save sources: " + saved.error())};
    return Outcome{std::move(*saved), {}};
  }
};

awaitable<mux::Response> list_sources(SharedAppState app) {
  co_return json_answer(sources_response(app->config, *app->db.current_settings(), false));
}

// The order of checks decides which error a client sees: a wrong content type or broken JSON is
// reported before missing owner verification, and a body that is not an object after it.
awaitable<mux::Response> update_sources(SharedAppState app, mux::Request req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return search_api_error(body.error());
  if (!owner_verified(req)) co_return search_api_error(api_error(403, "Owner verification required"));
  if (!body->is_object()) co_return search_api_error(api_bad_request("expected JSON object"));
  SourcesChangeJob job{app->config, std::move(*body), app->sources_write};
  // The job waits for a mutex and uses the database, so it goes through run_blocking instead of
  // running in the coroutine itself.
  auto done = co_await run_blocking(app->db, std::move(job));
  if (!done) co_return search_api_error(api_error(500, "failed to save sources: " + done.error()));
  if (!done->saved) co_return search_api_error(done->error);
  // Has to follow the save: flavours remembered for the old sources may no longer fit the new
  // ones. A failed change leaves them alone.
  notify_settings_changed(*app);
  co_return json_answer(sources_response(app->config, *done->saved, true));
}

// Keeps an absent text apart from a blank one, which comes back as an empty string.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(trim_white_space(*text));
}

// What the search routes share: the state and the searches each client runs.
struct SearchRouteState {
  SharedAppState app;
  // A shared pointer, because each route handler holds a copy of this state and all copies must
  // count in the same place.
  std::shared_ptr<ClientSearches> searches;
};

// The client as the access layer resolved it, else the peer; requests
// without either share one count.
net_guard::address search_client(const mux::Request& req) {
  if (const auto* client = req.ext.get<auth::ClientAddress>()) return client->value;
  if (const auto* peer = req.ext.get<mux::PeerAddr>()) return peer->value.address();
  return {};
}

// The hits, or 429 for a client that runs its share of searches already. The
// search ends early when the client goes away. For anyone but the verified
// owner the hits lose the sources' keys, which the download links of some
// indexers carry.
awaitable<Result<HitList, ApiError>> search_for(SearchRouteState routes, const mux::Request& req,
                                                const std::optional<std::string>& text,
                                                const std::optional<std::string>& source) {
  // The request, text and source are references into the calling coroutine, which must await this
  // one directly so that they stay alive during the search.
  const std::string query = trimmed(text).value_or("");
  // A blank query is answered before a place is taken, so it never counts against the client.
  if (query.empty()) co_return HitList{};
  // Must stay in scope until the coroutine ends, so that the place covers the whole search and not
  // just its start.
  auto place = routes.searches->enter(search_client(req));
  if (!place)
    co_return err(api_busy(429, "Too many searches at once from this client; try again when one has answered",
                           kSearchRetryAfterSecs));
  const bool owner = owner_verified(req);
  // Collected before the search starts, because search_sources is handed routes.app by move and
  // the state cannot be used through it afterwards.
  const std::vector<std::string> keys =
      owner ? std::vector<std::string>{}
            : source_keys(list_search_sources(routes.app->config, *routes.app->db.current_settings()));
  async::CancelSignal gone;
  // The callback keeps its own copy of the signal and does not refer to this coroutine's local
  // variable.
  req.client_gone().on_cancel([gone] { gone.cancel(); });
  HitList hits = co_await search_sources(std::move(routes.app), query, source, {}, gone.token());
  if (owner) co_return hits;
  co_return hits_without_keys(std::move(hits), keys);
}

// A missing "t" is read as "caps", which is answered without a search. Every other mode, whatever
// its name, runs the same text search.
awaitable<mux::Response> torznab_api(SearchRouteState routes, mux::Request req) {
  const TorznabQuery query = parse_torznab_query(req.query());
  const std::string mode = ascii_lower(trim_white_space(query.t.value_or("caps")));
  if (mode == "caps")
    co_return mux::Response::text(200, torznab_caps_document(), "application/xml; charset=utf-8");
  // "q" is preferred here and "query" in torznab_search; each route accepts the other's name as a
  // fallback.
  const std::optional<std::string> text = query.q ? query.q : query.query;
  auto hits = co_await search_for(std::move(routes), req, text, query.source);
  if (!hits) co_return search_api_error(hits.error());
  co_return mux::Response::text(200, render_torznab_rss(*hits), "application/rss+xml; charset=utf-8");
}

awaitable<mux::Response> torznab_search(SearchRouteState routes, mux::Request req) {
  const TorznabQuery query = parse_torznab_query(req.query());
  const std::optional<std::string> text = query.query ? query.query : query.q;
  auto hits = co_await search_for(std::move(routes), req, text, query.source);
  if (!hits) co_return search_api_error(hits.error());
  // Starts as an array so that a search without hits answers "[]" and not null.
  auto list = nlohmann::ordered_json::array();
  for (const SearchReleaseHit& hit : *hits) list.push_back(to_torznab_json_hit(hit));
  co_return json_answer(list);
}

}  // namespace

void notify_settings_changed(const AppState& app) {
  // The state may come without a flavour cache; then there is nothing to forget.
  if (app.flavours) net_guard::clear_flavour_cache(*app.flavours);
}

router::RouteTable search_routes(SharedAppState app) {
  router::RouteTable t;
  t.add("/api/sources", router::get_post(), [app](mux::Request req) {
    return req.method == "POST" ? update_sources(app, std::move(req)) : list_sources(app);
  });
  // Created once per route table and copied into the handlers, so a client's searches on
  // "/torznab/api" and "/torznab/search" add up to one count.
  const SearchRouteState searching{app, std::make_shared<ClientSearches>()};
  t.add("/torznab/api", router::get(),
        [searching](mux::Request req) { return torznab_api(searching, std::move(req)); });
  auto json_search = [searching](mux::Request req) { return torznab_search(searching, std::move(req)); };
  t.add("/torznab/search", router::get(), json_search);
  t.add("/torznab/search/", router::get(), json_search);
  return t;
}

}  // namespace corvanta::search

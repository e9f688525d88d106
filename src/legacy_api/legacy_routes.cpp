/*
 * Binds the legacy POST paths to coroutines. Except for uploads they share one shape: read the
 * whole body, answer a failed read at once, then hand the text to the action's handler. The upload
 * route passes its request on unread. Facts that a handler needs from the request, such as the
 * owner check, are worked out here and passed beside the text.
 */
#include "legacy_api/legacy_routes.hpp"

#include "auth/client_address.hpp"
#include "legacy_api/legacy_json.hpp"
#include "legacy_api/torrents_action.hpp"
#include "legacy_api/upload_route.hpp"
#include "legacy_api/viewed_cache.hpp"

namespace corvanta::legacy_api {
namespace {

using boost::asio::awaitable;

// Coroutines take their state by value, so a running request never depends
// on the handler object that started it.
awaitable<mux::Response> torrents_route(SharedAppState app, mux::Request req) {
  // `req` lives in this coroutine's frame, so the reference given to read_request_body stays valid
  // while the read is suspended.
  auto body = co_await read_request_body(req);
  if (!body) co_return api_error_answer(body.error());
  // A client that goes away ends a "get" still waiting for metadata.
  auto cancel = new_cancel_flag();
  // Registered before the handler starts, so a client leaving during the wait finds the flag in
  // place. The callback holds its own copy of the handle and does not refer to this frame.
  req.client_gone().on_cancel([cancel] { cancel->raise(); });
  co_return co_await torrents_handler(app, owner_verified(req), auth::request_client_key(req), std::move(*body),
                                      cancel);
}

awaitable<mux::Response> settings_route(SharedAppState app, SettingsHooks hooks, mux::Request req) {
  auto body = co_await read_request_body(req);
  if (!body) co_return api_error_answer(body.error());
  // `hooks` is this call's own copy, so moving it away leaves the route's hooks intact for later
  // requests.
  co_return co_await settings_handler(app, std::move(hooks), owner_verified(req), std::move(*body));
}

awaitable<mux::Response> viewed_route(SharedAppState app, mux::Request req) {
  auto body = co_await read_request_body(req);
  if (!body) co_return api_error_answer(body.error());
  co_return co_await viewed_handler(app, std::move(*body));
}

awaitable<mux::Response> cache_route(SharedAppState app, mux::Request req) {
  auto body = co_await read_request_body(req);
  if (!body) co_return api_error_answer(body.error());
  co_return co_await cache_handler(app, std::move(*body));
}

}  // namespace

// The handlers capture `app` and `hooks` by value, because the table is used after this function's
// parameters are gone.
router::RouteTable legacy_routes(SharedAppState app, SettingsHooks hooks) {
  router::RouteTable t;
  t.add("/torrents", router::post(),
        [app](mux::Request req) { return torrents_route(app, std::move(req)); });
  // The lambda may run many times, so it copies `hooks` into each call and moves only the request.
  t.add("/settings", router::post(), [app, hooks](mux::Request req) {
    return settings_route(app, hooks, std::move(req));
  });
  // The last argument gives uploads their own body limit; the other routes take the default of
  // add.
  t.add("/torrent/upload", router::post(),
        [app](mux::Request req) { return upload_handler(app, std::move(req)); },
        router::kUploadBodyLimit);
  t.add("/viewed", router::post(),
        [app](mux::Request req) { return viewed_route(app, std::move(req)); });
  t.add("/cache", router::post(),
        [app](mux::Request req) { return cache_route(app, std::move(req)); });
  return t;
}

}  // namespace corvanta::legacy_api

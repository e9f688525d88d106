/*
 * Builds the table that ties the paths and methods of the client API to their handlers. v1_routes
 * registers the handlers that take the app state and the whole request through one local helper.
 * Two more routes are added by hand, because their handlers want single values picked out of the
 * path. A request later runs the stored closure, which calls the handler and returns its
 * awaitable.
 */
#include "v1/v1_routes.hpp"

#include "decoder/hls/serve_hls.hpp"

#include "v1/device.hpp"
#include "v1/diag.hpp"
#include "v1/library.hpp"
#include "v1/local_devices.hpp"
#include "v1/resolve.hpp"
#include "v1/signed_hls.hpp"

namespace corvanta::v1 {

namespace {

using Route = boost::asio::awaitable<mux::Response> (*)(SharedAppState, mux::Request);

}  // namespace

router::RouteTable v1_routes(SharedAppState app) {
  router::RouteTable t;
  // The stored closure captures app and route by value, because it runs after v1_routes has
  // returned.
  auto add = [&](std::string pattern, router::Methods methods, Route route) {
    t.add(std::move(pattern), std::move(methods),
          [app, route](mux::Request req) { return route(app, std::move(req)); });
  };
  add("/api/v1/health", router::get(), v1_health);
  add("/api/v1/device/code", router::post(), start_device_code);
  add("/api/v1/device/token", router::post(), poll_device_token);
  add("/api/v1/device/claim", router::post(), claim_device);
  add("/api/v1/device/revoke", router::post(), revoke_own_device);
  add("/api/v1/me", router::get(), v1_me);
  add("/api/v1/resolve", router::get(), v1_resolve);
  add("/api/v1/library", router::get(), v1_library);
  add("/api/v1/progress", router::get(), v1_progress);
  add("/api/v1/request", router::post(), v1_request);
  add("/api/v1/diag/download", router::get(), v1_diag_download);
  add("/api/v1/local/devices", router::get(), list_local_devices);
  add("/api/v1/local/device/approve", router::post(), approve_device_code);
  add("/api/v1/local/device/deny", router::post(), deny_device_code);
  add("/api/v1/local/device/revoke", router::post(), revoke_local_device);
  add("/api/v1/local/group/rename", router::post(), rename_device_group);
  add("/api/v1/local/group/revoke", router::post(), revoke_device_group);
  add("/api/v1/local/devices/prune", router::post(), prune_inactive_devices);
  t.add("/api/v1/hls/{hash}/{file_spec}/{resource}", router::Methods::any(),
        [app](mux::Request req) -> boost::asio::awaitable<mux::Response> {
          // params points into req, which ends with this call, so each value is copied into its
          // own string before it is handed on. A missing parameter becomes an empty string. For
          // /api/v1/hls/abc/0/x.ts, hash is "abc", file_spec is "0" and resource is "x.ts".
          const auto* params = req.ext.get<router::PathParams>();
          auto param = [&](const char* name) {
            const std::string* v = params ? params->get(name) : nullptr;
            return v ? *v : std::string();
          };
          return v1_signed_hls(app, param("hash"), param("file_spec"), param("resource"), std::string(req.query()),
                               req.method, decoder::hls_client_key(req), req.gone);
        });
  t.add("/download/{size}", router::get(), [](mux::Request req) -> boost::asio::awaitable<mux::Response> {
    std::string size;
    if (const auto* params = req.ext.get<router::PathParams>())
      if (const auto* s = params->get("size")) size = *s;
    return download_test(std::move(size));
  });
  return t;
}

}  // namespace corvanta::v1

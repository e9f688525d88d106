/*
 * Wraps a route handler so that a request first passes an access decision. Each request gets its
 * own AccessPolicy from the settings snapshot at that moment, while the host cache, credential
 * cache and login throttle live in the shared AccessLayer and carry state from one request to the
 * next. A refusal or preflight answer returns before the wrapped handler is touched; otherwise the
 * handler finds the decision's results in the request's extensions.
 */
#include "auth/access_layer.hpp"

#include "auth/client_address.hpp"
#include "auth/cors.hpp"
#include "db/settings.hpp"

namespace corvanta::auth {

AccessLayer::AccessLayer(AccessLayerSources sources, std::vector<std::string> base_hosts)
    : sources_(std::move(sources)),
      hosts_(sources_.config.direct_domain, std::move(base_hosts)),
      logins_(LoginThrottle::Limits{}, sources_.login_clock ? sources_.login_clock
                                                            : std::function<LoginThrottle::Clock::time_point()>(
                                                                  LoginThrottle::Clock::now)) {}

AccessPolicy AccessLayer::policy_for(const CorvantaSettings& settings) {
  std::vector<std::string> urls;
  if (sources_.public_urls) urls = sources_.public_urls();
  auto allowed = hosts_.refresh(urls, settings.customUrl);
  return make_access_policy(sources_.config, settings, sources_.viewer_secret, std::move(allowed));
}

namespace {

// Takes its state by value: a running request never depends on the handler
// object that started it.
boost::asio::awaitable<mux::Response> run_access_layer(std::shared_ptr<AccessLayer> layer,
                                                       std::shared_ptr<const mux::Handler> next,
                                                       mux::Request req) {
  {
    std::shared_ptr<const CorvantaSettings> settings;
    if (layer->sources().settings) settings = layer->sources().settings();
    // A missing settings source and a null snapshot both end in the defaults, so policy_for has an
    // object to read.
    if (!settings) settings = std::make_shared<const CorvantaSettings>(settings_defaults());
    AccessPolicy policy = layer->policy_for(*settings);
    // These tools point into the layer. The coroutine holds the layer by shared_ptr, which keeps
    // the pointers valid across the awaits below.
    AccessTools tools{layer->sources().known_torrent, &layer->credentials(),
                      layer->sources().password_pool, &layer->logins()};
    AccessDecision decision = co_await authorize_request(req, policy, tools);
    if (decision.respond) co_return std::move(*decision.respond);
    req.ext.insert(OwnerSurfaceVerified{decision.owner_verified});
    req.ext.insert(RequestCredentials{decision.credentials});
    if (const auto* peer = req.ext.get<mux::PeerAddr>()) {
      std::optional<net_guard::address> local;
      if (const auto* l = req.ext.get<mux::LocalAddr>()) local = l->value.address();
      req.ext.insert(ClientAddress{client_address(req, peer->value.address(), local, policy.proxy_trust)});
    }
    mux::Response resp = co_await (*next)(std::move(req));
    // Only a routed response gets its CORS headers here; one from decision.respond already carries
    // those it needs.
    if (decision.cors) add_cors_headers(resp.headers);
    co_return resp;
  }
}

}  // namespace

mux::Handler access_middleware(std::shared_ptr<AccessLayer> layer, mux::Handler next) {
  auto shared_next = std::make_shared<const mux::Handler>(std::move(next));
  return [layer = std::move(layer), shared_next](mux::Request req) {
    return run_access_layer(layer, shared_next, std::move(req));
  };
}

}  // namespace corvanta::auth

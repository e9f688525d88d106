#pragma once
// The one middleware in front of every route: builds the access policy for
// the request from the current settings and public URLs, asks
// authorize_request, and either answers at once or runs the route with
// OwnerSurfaceVerified and ClientAddress set (and CORS headers added when the
// decision says so).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/access_policy.hpp"
#include "auth/access_rules.hpp"
#include "config/server_config.hpp"
#include "db/settings.hpp"
#include "mux/http_message.hpp"

namespace corvanta::auth {

struct AccessLayerSources {
  ServerConfig config;  // the working configuration: user, pass, trust_proxy
  // The current settings snapshot.
  std::function<std::shared_ptr<const CorvantaSettings>()> settings;
  // The public URL list currently published; empty when none.
  std::function<std::vector<std::string>()> public_urls;
  std::string viewer_secret;  // never logged
  KnownTorrentTest known_torrent;
  std::optional<boost::asio::any_io_executor> password_pool;
  // The login throttle's clock; the steady clock when unset.
  std::function<LoginThrottle::Clock::time_point()> login_clock;
};

class AccessLayer {
 public:
  AccessLayer(AccessLayerSources sources, std::vector<std::string> base_hosts);
  AccessPolicy policy_for(const CorvantaSettings& settings);
  const AccessLayerSources& sources() const { return sources_; }
  AllowedHostsCache& hosts() { return hosts_; }
  CredentialCache& credentials() { return credentials_; }
  LoginThrottle& logins() { return logins_; }

 private:
  AccessLayerSources sources_;
  AllowedHostsCache hosts_;
  CredentialCache credentials_;
  LoginThrottle logins_;
};

// `next` runs only for requests the layer lets through.
mux::Handler access_middleware(std::shared_ptr<AccessLayer> layer, mux::Handler next);

}  // namespace corvanta::auth

#pragma once
// What the access layer decides with: the owner's credentials for this
// request, and the allowed host names, rebuilt only when the public URLs or
// the custom URL change.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/client_address.hpp"
#include "auth/host_check.hpp"
#include "auth/owner_credentials.hpp"

namespace corvanta::auth {

struct AccessPolicy {
  std::string user;
  OwnerPassword password;  // empty: the local-network regime
  std::string viewer_token;  // empty without a password or viewer secret
  std::shared_ptr<const AllowedHosts> allowed_hosts;
  ProxyTrust proxy_trust;
};

// Builds the policy from the configuration, the settings snapshot and the
// stored viewer secret.
AccessPolicy make_access_policy(const ServerConfig& config, const CorvantaSettings& settings,
                                std::string_view viewer_secret,
                                std::shared_ptr<const AllowedHosts> allowed_hosts);

// The allowed host names of one router: the base names, plus the custom
// URL's host and this node's direct-TLS host taken from the public URLs.
class AllowedHostsCache {
 public:
  AllowedHostsCache(std::string direct_domain, std::vector<std::string> base_hosts);
  const std::vector<std::string>& base_hosts() const { return base_hosts_; }
  // The cached value while the URL list and the trimmed custom URL are those
  // it was built from; otherwise a new one, which is then cached.
  std::shared_ptr<const AllowedHosts> refresh(const std::vector<std::string>& public_urls,
                                              std::string_view custom_url);

 private:
  std::string direct_domain_;
  std::vector<std::string> base_hosts_;
  std::mutex mu_;
  std::vector<std::string> urls_;
  std::string custom_;
  std::shared_ptr<const AllowedHosts> current_;
};

// AllowedHosts for the base names, a custom URL and public URLs.
AllowedHosts build_allowed_hosts(const std::vector<std::string>& base_hosts,
                                 std::string_view custom_url, std::string_view direct_domain,
                                 const std::vector<std::string>& public_urls);

}  // namespace corvanta::auth

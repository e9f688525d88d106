/*
 * Gathers what a request is judged by: the effective owner name and password, the viewer token
 * derived from them, and the set of host names the server answers to. AllowedHostsCache hands out
 * immutable snapshots, so a policy keeps using the one it got even when a later refresh installs
 * another.
 */
#include "auth/access_policy.hpp"

#include <algorithm>

#include "lib/white_space.hpp"
#include "net_guard/url.hpp"

namespace corvanta::auth {

namespace {

void push_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::string strip_trailing_dots_lower(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ascii_lower(text);
}

// N.D from a URL host L.N.D, where N has no dot.
std::optional<std::string> direct_host_of(std::string_view url_text, const std::string& d) {
  auto url = net_guard::Url::parse(url_text);
  if (!url || ascii_lower(url->scheme()) != "https" || url->host().empty()) return std::nullopt;
  std::string_view host = url->host();
  auto dot = host.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = host.substr(dot + 1);
  // The leading dot makes the match end on a label boundary. With d = "direct.test", host
  // "x.node.direct.test" leaves rest "node.direct.test" and node "node", and rest is returned;
  // "x.a.b.direct.test" is refused because its node "a.b" has a dot.
  std::string suffix = "." + d;
  if (rest.size() <= suffix.size() || !rest.ends_with(suffix)) return std::nullopt;
  std::string_view node = rest.substr(0, rest.size() - suffix.size());
  if (node.empty() || node.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

}  // namespace

AccessPolicy make_access_policy(const ServerConfig& config, const CorvantaSettings& settings,
                                std::string_view viewer_secret,
                                std::shared_ptr<const AllowedHosts> allowed_hosts) {
  AccessPolicy p;
  p.user = effective_owner_user(config, settings);
  p.password = effective_owner_password(config, settings);
  p.viewer_token = viewer_token(viewer_secret, p.password.token_key());
  p.allowed_hosts = std::move(allowed_hosts);
  p.proxy_trust = proxy_trust(config);
  return p;
}

AllowedHosts build_allowed_hosts(const std::vector<std::string>& base_hosts,
                                 std::string_view custom_url, std::string_view direct_domain,
                                 const std::vector<std::string>& public_urls) {
  AllowedHosts out;
  out.hosts = base_hosts;
  if (!custom_url.empty()) {
    // A custom URL that does not parse or has no host adds nothing; the base names stay valid.
    if (auto url = net_guard::Url::parse(custom_url); url && !url->host().empty()) {
      // IPv6 literals come without brackets; normalize_host wants them.
      std::string host = url->host_ip() && url->host_ip()->is_v6() ? "[" + url->host() + "]"
                                                                    : url->host();
      if (auto h = normalize_host(host)) push_unique(out.hosts, *h);
    }
  }
  std::string d = strip_trailing_dots_lower(direct_domain);
  if (!d.empty()) {
    // The first public URL that fits decides the direct host; later ones are not looked at.
    for (const auto& u : public_urls) {
      if (auto host = direct_host_of(u, d)) {
        out.direct_host = std::move(*host);
        break;
      }
    }
  }
  return out;
}

AllowedHostsCache::AllowedHostsCache(std::string direct_domain, std::vector<std::string> base_hosts)
    : direct_domain_(std::move(direct_domain)) {
  for (auto& h : base_hosts) push_unique(base_hosts_, ascii_lower(h));
  // This first snapshot matches the initially empty urls_ and custom_, so a refresh with no public
  // URLs and a blank custom URL returns it without building.
  current_ = std::make_shared<const AllowedHosts>(AllowedHosts{base_hosts_, std::nullopt});
}

std::shared_ptr<const AllowedHosts> AllowedHostsCache::refresh(
    const std::vector<std::string>& public_urls, std::string_view custom_url) {
  std::string custom(trim_white_space(custom_url));
  // The lock covers comparison, build and store, so concurrent requests after a change build the
  // new set once and the keys always describe current_. The URL list is compared in order, so a
  // reordered list also rebuilds.
  std::lock_guard lock(mu_);
  if (urls_ == public_urls && custom_ == custom) return current_;
  current_ = std::make_shared<const AllowedHosts>(
      build_allowed_hosts(base_hosts_, custom, direct_domain_, public_urls));
  urls_ = public_urls;
  custom_ = std::move(custom);
  return current_;
}

}  // namespace corvanta::auth

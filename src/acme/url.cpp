/*
 * Turns configured or received texts into URLs and a contact the certificate flow can use.
 * check_acme_url parses the text and then takes one of three ways out, chosen by the policy and
 * the host; the caller gets either the parsed URL or an error text. The other functions shape
 * plain strings, and no state is kept between calls.
 */
#include "acme/url.hpp"

#include <vector>

#include "acme/node_identity.hpp"
#include "lib/white_space.hpp"
#include "platform/platform.hpp"

namespace corvanta::acme {

bool loopback_allowed_by_env() {
  auto value = platform::env("DIRECT_TLS_ALLOW_LOOPBACK");
  return value && trim_white_space(*value) == "1";
}

bool is_loopback_host(const net_guard::Url& url) {
  if (const auto& ip = url.host_ip()) return net_guard::canonical_ip(*ip).is_loopback();
  // Case and trailing dots are dropped before the comparison, so "LOCALHOST." counts as loopback,
  // while "localhost.example.org" does not.
  std::string host = ascii_lower(url.host());
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost";
}

Result<net_guard::Url> check_acme_url(std::string_view text, const UrlPolicy& policy) {
  auto url = net_guard::Url::parse(trim_white_space(text));
  if (!url) return err("invalid ACME URL: " + url.error());
  if (policy.require_https) {
    if (policy.allow_loopback && is_loopback_host(*url)) {
      if (ascii_lower(url->scheme()) != "https")
        return err("blocked ACME URL: HTTPS is required (got " + url->scheme() + ")");
      return std::move(*url);
    }
    if (auto checked = net_guard::require_https_url(*url); !checked)
      return err("blocked ACME URL: " + checked.error().message);
    return std::move(*url);
  }
  const std::string scheme = ascii_lower(url->scheme());
  if (scheme != "http" && scheme != "https") return err("unsupported ACME URL scheme: " + scheme);
  return std::move(*url);
}

std::string coordinator_base(std::string_view url) {
  std::string_view text = trim_white_space(url);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string acme_contact(std::string_view domain) {
  const std::string zone = normalize_direct_domain(domain);
  std::vector<std::string> labels;
  std::size_t start = 0;
  // Empty labels are skipped, so a zone of "tv..example.org" gives tv, example and org, and the
  // contact host becomes "example.org".
  while (start <= zone.size()) {
    const auto dot = zone.find('.', start);
    const auto end = dot == std::string::npos ? zone.size() : dot;
    if (end > start) labels.push_back(zone.substr(start, end - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  std::string host = "localhost";
  if (labels.size() >= 2) {
    host = labels[labels.size() - 2] + "." + labels.back();
  } else if (labels.size() == 1) {
    host = labels[0];
  }
  return "mailto:acme@" + host;
}

}  // namespace corvanta::acme

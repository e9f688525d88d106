#pragma once
// The URL rules of the certificate flow: every coordinator and ACME URL is
// checked before it is used, the coordinator base is cleaned once, and the
// account contact is made from the direct domain.
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "net_guard/url.hpp"

namespace corvanta::acme {

struct UrlPolicy {
  // https only and no private or loopback target; off only with a preset
  // client (tests in-process), which also allows plain http.
  bool require_https = true;
  // Test switch DIRECT_TLS_ALLOW_LOOPBACK=1: loopback targets pass the https
  // rule; private ones stay refused.
  bool allow_loopback = false;
};

// DIRECT_TLS_ALLOW_LOOPBACK is "1". Off by default.
bool loopback_allowed_by_env();

// Whether the host of `url` is a loopback literal or "localhost".
bool is_loopback_host(const net_guard::Url& url);

// Trimmed and parsed; then, with require_https, require_https_url (a
// loopback host passing when allowed), else a scheme of http or https.
// Errors: "invalid ACME URL: ", "blocked ACME URL: " or "unsupported ACME
// URL scheme: " followed by the detail.
Result<net_guard::Url> check_acme_url(std::string_view text, const UrlPolicy& policy);

// White space and every trailing '/' removed.
std::string coordinator_base(std::string_view url);

// "mailto:acme@" + the last two labels of the normalised domain (one label
// as it is, none: "localhost").
std::string acme_contact(std::string_view domain);

}  // namespace corvanta::acme

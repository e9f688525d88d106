#pragma once
// Absolute URLs as the outbound guard sees them, and the URL checks.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "net_guard/address.hpp"
#include "net_guard/fetch_error.hpp"

namespace corvanta::net_guard {

// A parsed absolute URL (any scheme). Copies are independent.
class Url {
 public:
  // Parses an absolute URL; the error is the parser's text.
  static Result<Url, std::string> parse(std::string_view text);
  // Resolves a reference (absolute or relative) against this URL.
  Result<Url, std::string> join(std::string_view reference) const;

  const std::string& text() const { return text_; }
  // As written, not yet lower-cased.
  const std::string& scheme() const { return scheme_; }
  // Empty when the URL has none; IPv6 literals without brackets; names in
  // their ASCII (punycode) form.
  const std::string& host() const { return host_; }
  // The host as an address when it is an IPv4 or IPv6 literal.
  const std::optional<address>& host_ip() const { return host_ip_; }
  // The explicit port, when the URL has one.
  std::optional<std::uint16_t> explicit_port() const { return port_; }
  // The explicit port, else 80 for http and 443 for https (0 otherwise).
  std::uint16_t effective_port() const;

 private:
  static Result<Url, std::string> from_parsed(const std::string& text);
  std::string text_, scheme_, host_;
  std::optional<address> host_ip_;
  std::optional<std::uint16_t> port_;
};

// The comparable (scheme, host, port) unit of trusted origins.
struct UrlOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, no trailing dots, IPv6 without brackets
  std::uint16_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};

// Scheme http/https, a host, and no refused literal or "localhost".
Status<FetchError> check_url(const Url& url, bool allow_private);
// check_url without the private allowance, and https only.
Status<FetchError> require_https_url(const Url& url);
std::optional<UrlOrigin> url_origin(const Url& url);
// The private allowance for the next hop of a redirect chain: once a chain
// leaves the trusted origins it never regains the allowance.
bool keep_private_allowance(bool& allowance, const Url& url, const std::vector<UrlOrigin>& trusted);

}  // namespace corvanta::net_guard

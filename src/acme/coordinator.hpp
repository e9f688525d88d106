#pragma once
// The client side of the coordinator API: the external account binding for
// the ACME account ("/acme/eab"), the dns-01 TXT value published and removed
// ("/acme/challenge"), and the public address ("/ip"). The node secret
// travels only in request bodies, which are never logged.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acme/http.hpp"
#include "acme/node_identity.hpp"
#include "lib/ip_text.hpp"
#include "lib/result.hpp"

namespace corvanta::acme {

// The error of a provisioning pass; only "/acme/eab" gives a retry delay.
struct ProvisionError {
  std::string message;
  std::optional<std::uint64_t> retry_after_secs;
};

// Who asks: the secret, and whether the id in use is version 2.
struct NodeAuth {
  std::string secret;
  NodeIdVersion version = NodeIdVersion::v2;
};

struct EabResponse {
  std::optional<std::string> node_id;
  std::string domain;
  std::string directory_url;
  std::optional<std::string> kid;
  std::optional<std::string> hmac_key;
  std::optional<IpAddress> public_ip;  // ignored when it does not parse
};

// Error: the parser's text.
Result<EabResponse> parse_eab_response(std::string_view body);

// The first Retry-After as whole seconds, clamped to 60..3600; none when
// missing, a date, or anything but a decimal number.
std::optional<std::uint64_t> retry_after_secs(const net_guard::HttpResponse& response);

boost::asio::awaitable<Result<EabResponse, ProvisionError>> request_eab(const AcmeHttp& http,
                                                                        std::string base, NodeAuth node);
boost::asio::awaitable<Status<>> publish_challenge(const AcmeHttp& http, std::string base, NodeAuth node,
                                                   std::string txt);
// Outcome ignored.
boost::asio::awaitable<void> clear_challenge(const AcmeHttp& http, std::string base, NodeAuth node);
// GET "/ip" within 4 s; none on any failure.
boost::asio::awaitable<std::optional<IpAddress>> probe_public_address(const AcmeHttp& http,
                                                                      std::string coordinator_url);

}  // namespace corvanta::acme

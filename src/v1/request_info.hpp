#pragma once
// What the device API reads from a request besides its body: the bearer
// token, whether the client came over HTTPS, the origin it used, and the
// client's address and rate key. A forwarded address counts only from a
// proxy the access layer trusts too (auth::ProxyTrust).
#include <utility>  // before Asio (g++ 12)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/client_address.hpp"
#include "mux/http_message.hpp"
#include "net_guard/address.hpp"

namespace corvanta::v1 {

using auth::proxy_trust;
using auth::ProxyTrust;

// The token of an "Authorization: Bearer <token>" header (scheme in any
// case, blanks around the token ignored), or none.
std::optional<std::string> bearer_token(const mux::Headers& headers);

// "x-forwarded-proto" https or http (any case) decides; otherwise the
// connection's TLS flag.
bool forwarded_https(const mux::Headers& headers, bool is_tls);

// scheme "://" host, without a trailing "/": the Host header, else the
// request URI's authority, else "http://127.0.0.1:" + port.
std::string external_origin(const mux::Request& req, std::uint16_t listen_port);

// The client of a connection from `peer` (to the server's `local` address):
// the last entry of the "x-forwarded-for" list when the peer is a trusted
// proxy, else the peer. A forwarded entry that is not an address gives none.
std::optional<net_guard::address> client_ip(const net_guard::address& peer,
                                            const std::optional<net_guard::address>& local,
                                            const std::optional<std::string_view>& forwarded_for,
                                            const ProxyTrust& trust);
// The same for a request: none without a peer address.
std::optional<net_guard::address> request_client_ip(const mux::Request& req, const ProxyTrust& trust);
// Dotted IPv4 or standard IPv6 text of the request's client.
std::optional<std::string> client_ip_text(const mux::Request& req, const ProxyTrust& trust);
// The limiter key: "unknown" without a peer, "" when a forwarded entry
// was unusable, else rate_key_text of the client.
std::string client_rate_key(const mux::Request& req, const ProxyTrust& trust);
// IPv4 dotted; IPv6 by its /64 ("2001:db8:0:12::/64"); none gives "".
std::string rate_key_text(const std::optional<net_guard::address>& ip);

}  // namespace corvanta::v1

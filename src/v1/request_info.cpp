/*
 * Derives the caller's token, origin and address from request headers and from the connection data
 * attached to the request. Header values that fail the access layer's text check are treated as
 * absent, so the callers fall back to the next source. The address functions build on each other:
 * the peer and an optional forwarded entry give the client, and the client gives either display
 * text or a rate key.
 */
#include "v1/request_info.hpp"

#include <cstdio>

#include "auth/access_rules.hpp"
#include "auth/request_head.hpp"
#include "lib/white_space.hpp"

namespace corvanta::v1 {

namespace {

// Visible ASCII and tabs only, like the access layer's header checks.
std::optional<std::string_view> header_text(const mux::Headers& headers, std::string_view name) {
  const std::string* v = headers.get(name);
  if (!v || !auth::is_header_text(*v)) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

std::optional<std::string> bearer_token(const mux::Headers& headers) {
  auto value = header_text(headers, "authorization");
  if (!value) return std::nullopt;
  std::string_view v = trim_white_space(*value);
  auto space = v.find(' ');
  // The value is already trimmed, so "Bearer" with nothing but blanks after it has no space left
  // and gives none here.
  if (space == std::string_view::npos) return std::nullopt;
  if (ascii_lower(v.substr(0, space)) != "bearer") return std::nullopt;
  std::string_view token = trim_white_space(v.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

bool forwarded_https(const mux::Headers& headers, bool is_tls) {
  if (auto proto = header_text(headers, "x-forwarded-proto")) {
    std::string p = ascii_lower(trim_white_space(*proto));
    if (p == "https") return true;
    if (p == "http") return false;
  }
  // Reached without the header and also for any other value, such as a list "https,http".
  return is_tls;
}

std::string external_origin(const mux::Request& req, std::uint16_t listen_port) {
  const auto* tls = req.ext.get<mux::IsTls>();
  const std::string scheme = forwarded_https(req.headers, tls && tls->value) ? "https" : "http";
  std::string host;
  if (auto h = header_text(req.headers, "host")) host = std::string(trim_white_space(*h));
  // Covers a Host header that is missing, blank or not plain header text.
  if (host.empty()) {
    if (auto authority = auth::request_head_of(req).authority) host = std::string(*authority);
  }
  // This fallback is plain http whatever scheme was worked out above, since it names the local
  // listening port.
  if (host.empty()) return "http://127.0.0.1:" + std::to_string(listen_port);
  return scheme + "://" + host;
}

std::optional<net_guard::address> client_ip(const net_guard::address& peer,
                                            const std::optional<net_guard::address>& local,
                                            const std::optional<std::string_view>& forwarded_for,
                                            const ProxyTrust& trust) {
  // Normalized first, so that the trust check and the returned address use the same form.
  net_guard::address client = net_guard::canonical_ip(peer);
  if (!forwarded_for || trim_white_space(*forwarded_for).empty() || !trust.trusts(client, local)) return client;
  // Each proxy appends the address it saw, so the last entry comes from the trusted peer, while
  // earlier ones may be whatever the client sent. An unusable entry gives none rather than the
  // proxy's own address, which would stand for all clients behind it.
  return auth::parse_forwarded_ip(auth::last_list_entry(*forwarded_for));
}

std::optional<net_guard::address> request_client_ip(const mux::Request& req, const ProxyTrust& trust) {
  const auto* peer = req.ext.get<mux::PeerAddr>();
  if (!peer) return std::nullopt;
  std::optional<net_guard::address> local;
  if (const auto* l = req.ext.get<mux::LocalAddr>()) local = l->value.address();
  const auto forwarded = auth::forwarded_for(req.headers);
  return client_ip(peer->value.address(), local, forwarded, trust);
}

std::optional<std::string> client_ip_text(const mux::Request& req, const ProxyTrust& trust) {
  auto ip = request_client_ip(req, trust);
  if (!ip) return std::nullopt;
  return net_guard::address_text(*ip);
}

std::string client_rate_key(const mux::Request& req, const ProxyTrust& trust) {
  // Tested here because request_client_ip returns none both without a peer and for a bad forwarded
  // entry, and the two cases need different keys.
  if (!req.ext.get<mux::PeerAddr>()) return "unknown";
  return rate_key_text(request_client_ip(req, trust));
}

std::string rate_key_text(const std::optional<net_guard::address>& ip) {
  if (!ip) return {};
  if (ip->is_v4()) return ip->to_v4().to_string();
  // One IPv6 subscriber usually holds a whole /64, so counting single addresses would let it take
  // a new key for each request.
  auto bytes = ip->to_v6().to_bytes();
  std::string out;
  for (int g = 0; g < 4; ++g) {
    char buf[8];
    // Joins two bytes into one group without leading zeros: 0x0d and 0xb8 give "db8". Zero groups
    // are written as "0" and not shortened, so a prefix has one spelling.
    std::snprintf(buf, sizeof buf, "%x", (bytes[2 * g] << 8) | bytes[2 * g + 1]);
    if (g) out.push_back(':');
    out += buf;
  }
  return out + "::/64";
}

}  // namespace corvanta::v1

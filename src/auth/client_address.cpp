/*
 * Turns a connection's peer into the client a request is counted under. client_address starts from
 * the canonical peer and reads forwarded headers only when ProxyTrust accepts that peer; with no
 * usable value the peer stays the client. client_key then reduces an address to a text, and
 * request_client_key does so for the address stored on the request.
 */
#include "auth/client_address.hpp"

#include "auth/access_rules.hpp"
#include "auth/request_head.hpp"

namespace corvanta::auth {

bool ProxyTrust::trusts(const net_guard::address& peer, const std::optional<net_guard::address>& local) const {
  if (!enabled) return false;
  const net_guard::address p = net_guard::canonical_ip(peer);
  // A configured list replaces the local-network rule: a local peer that is not on it is not
  // trusted.
  if (proxies.empty()) return net_guard::is_lan_peer(p, local);
  for (const auto& proxy : proxies)
    if (net_guard::canonical_ip(proxy) == p) return true;
  return false;
}

ProxyTrust proxy_trust(const ServerConfig& config) {
  ProxyTrust t;
  t.enabled = config.trust_proxy;
  for (const auto& ip : config.trusted_proxies) {
    if (ip.family == IpAddress::Family::v4)
      t.proxies.push_back(net_guard::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]}));
    else
      t.proxies.push_back(net_guard::address_v6(ip.bytes));
  }
  return t;
}

std::optional<std::string> forwarded_for(const mux::Headers& headers) {
  auto lines = headers.get_all("x-forwarded-for");
  if (lines.empty()) return std::nullopt;
  std::string list;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // One line that is not header text voids the whole list, not just its own entries.
    if (!is_header_text(lines[i])) return std::nullopt;
    if (i > 0) list += ", ";
    list += lines[i];
  }
  return list;
}

// For "a, b" this gives " b" with its space, and for a list ending in a comma an empty entry.
std::string_view last_list_entry(std::string_view list) {
  auto comma = list.rfind(',');
  return comma == std::string_view::npos ? list : list.substr(comma + 1);
}

net_guard::address client_address(const mux::Request& req, const net_guard::address& peer,
                                   const std::optional<net_guard::address>& local, const ProxyTrust& trust) {
  net_guard::address client = net_guard::canonical_ip(peer);
  if (!trust.trusts(client, local)) return client;
  // With a forwarded list the proxy's last entry decides, or nobody does: a
  // list that names no client must not let the client's own other headers
  // choose its key.
  if (!req.headers.get_all("x-forwarded-for").empty()) {
    // `list` owns the text that the view from last_list_entry points into, so it has to live until
    // the parse is done.
    if (auto list = forwarded_for(req.headers))
      if (auto ip = parse_forwarded_ip(last_list_entry(*list))) return *ip;
    return client;
  }
  for (std::string_view name : {"x-real-ip", "cf-connecting-ip"}) {
    auto values = req.headers.get_all(name);
    // Only the first value of a header counts; an unusable one passes the turn to the next name.
    if (values.empty() || !is_header_text(values.front())) continue;
    if (auto ip = parse_forwarded_ip(values.front())) return *ip;
  }
  return client;
}

std::string client_key(const net_guard::address& ip) {
  const net_guard::address plain = net_guard::canonical_ip(ip);
  if (plain.is_v6()) return net_guard::ipv6_prefix(plain, 4).to_string() + "/64";
  return plain.to_string();
}

std::string request_client_key(const mux::Request& req) {
  const auto* client = req.ext.get<ClientAddress>();
  return client ? client_key(client->value) : std::string();
}

}  // namespace corvanta::auth

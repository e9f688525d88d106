#include "auth/client_address.hpp"

#include "auth/access_rules.hpp"
#include "auth/request_head.hpp"

namespace corvanta::auth {

net_guard::address client_address(const mux::Request& req, const net_guard::address& peer,
                                   const std::optional<net_guard::address>& local, bool trust_proxy) {
  net_guard::address client = net_guard::canonical_ip(peer);
  if (!trust_proxy || !net_guard::is_lan_peer(client, local)) return client;
  auto xff = req.headers.get_all("x-forwarded-for");
  if (!xff.empty() && is_header_text(xff.front())) {
    std::string_view v = xff.front();
    auto comma = v.rfind(',');
    std::string_view last = comma == std::string_view::npos ? v : v.substr(comma + 1);
    if (auto ip = parse_forwarded_ip(last)) return *ip;
    return client;
  }
  for (std::string_view name : {"x-real-ip", "cf-connecting-ip"}) {
    auto values = req.headers.get_all(name);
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

#pragma once
// The client a request comes from: the connection's peer, or the address a
// proxy the operator trusts (TRUST_PROXY) forwarded. One trust rule serves
// the access layer and the device API alike. And one text per client for
// per-client limits.
#include <utility>  // before Asio (g++ 12)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/server_config.hpp"
#include "mux/http_message.hpp"
#include "net_guard/address.hpp"

namespace corvanta::auth {

// Set by the access layer on every request it lets through that has a peer.
struct ClientAddress {
  net_guard::address value;
};

// Which connection peers may name the client: none when off; with TRUST_PROXY
// a list of addresses only those; with `1` every local-network peer.
struct ProxyTrust {
  bool enabled = false;
  std::vector<net_guard::address> proxies;  // empty: every local-network peer
  bool trusts(const net_guard::address& peer, const std::optional<net_guard::address>& local) const;
};

ProxyTrust proxy_trust(const ServerConfig& config);

// Every "x-forwarded-for" line joined in order into one list, as lines of one
// field combine; none without the header or when a line is not header text.
std::optional<std::string> forwarded_for(const mux::Headers& headers);
// The last comma-separated entry of a list, untrimmed: in "x-forwarded-for"
// the one the nearest proxy added.
std::string_view last_list_entry(std::string_view list);

// The peer, or from a trusted proxy the last "x-forwarded-for" entry (only
// without that header "x-real-ip", then "cf-connecting-ip"); a forwarded
// value that is not an address keeps the peer.
net_guard::address client_address(const mux::Request& req, const net_guard::address& peer,
                                   const std::optional<net_guard::address>& local, const ProxyTrust& trust);

// IPv4 dotted (an IPv4-mapped IPv6 address too); any other IPv6 address by
// its /64, so one network counts as one client.
std::string client_key(const net_guard::address& ip);

// The client key of the ClientAddress the access layer set; empty without one.
std::string request_client_key(const mux::Request& req);

}  // namespace corvanta::auth

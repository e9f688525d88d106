#pragma once
// The client a request comes from, as the access layer judges it: the
// connection's peer, or the address a trusted proxy on the local network
// forwarded (TRUST_PROXY). And one text per client for per-client limits.
#include <utility>  // before Asio (g++ 12)

#include <optional>
#include <string>

#include "mux/http_message.hpp"
#include "net_guard/address.hpp"

namespace corvanta::auth {

// Set by the access layer on every request it lets through that has a peer.
struct ClientAddress {
  net_guard::address value;
};

// The peer, or with trust_proxy and a peer on the local network the last
// "x-forwarded-for" entry (else "x-real-ip", then "cf-connecting-ip").
net_guard::address client_address(const mux::Request& req, const net_guard::address& peer,
                                   const std::optional<net_guard::address>& local, bool trust_proxy);

// IPv4 dotted (an IPv4-mapped IPv6 address too); any other IPv6 address by
// its /64, so one network counts as one client.
std::string client_key(const net_guard::address& ip);

// The client key of the ClientAddress the access layer set; empty without one.
std::string request_client_key(const mux::Request& req);

}  // namespace corvanta::auth

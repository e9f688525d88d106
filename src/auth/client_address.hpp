#pragma once
// The client a request comes from, as the access layer judges it: the peer,
// or the address a trusted proxy on the local network forwarded.
#include <optional>

#include "mux/http_message.hpp"
#include "net_guard/address.hpp"

namespace corvanta::auth {

// Set by the access layer on every request it lets through that has a peer
// address, for the limits routes keep per client.
struct ClientAddress {
  net_guard::address value;
};

// The peer in canonical form; with trust_proxy and a peer on the local
// network, the last X-Forwarded-For address, else X-Real-IP or
// CF-Connecting-IP, when one is readable.
net_guard::address client_address(const mux::Request& req, const net_guard::address& peer,
                                  const std::optional<net_guard::address>& local, bool trust_proxy);

}  // namespace corvanta::auth

#pragma once
// What the server derives from HOST: the socket address it binds, the
// engine's peer listen addresses, and whether the engine maps its peer port
// on the router (UPnP and NAT-PMP).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ip_text.hpp"
#include "lib/result.hpp"

namespace corvanta::server {

// What the automatic port-mapping rule reads from the machine.
struct UpnpSources {
  std::function<std::optional<std::string>(const char* name)> env;
  std::function<bool(const std::filesystem::path&)> file_exists;
  std::function<std::vector<IpAddress>()> lan_ipv4;
};

// The sources of this process: its environment, its file system and the
// outbound interface address.
UpnpSources process_upnp_sources();

// CORVANTA_UPNP "1"/"true"/"yes" or "0"/"false"/"no" (any case) decides;
// otherwise no mapping for a loopback host, inside a container, or without
// a private IPv4 LAN address.
bool upnp_wanted(std::string_view host, const UpnpSources& sources);
bool upnp_wanted(std::string_view host);

// ENGINE_PEER_LISTEN (trimmed) when set; "0.0.0.0" for "0.0.0.0"; for "::"
// "[::]" when this machine can bind IPv6, else "0.0.0.0"; else the host.
std::string peer_listen_address(std::string_view host,
                                const std::optional<std::string>& engine_peer_listen,
                                const std::function<bool()>& ipv6_bindable);
std::string peer_listen_address(std::string_view host);

// Whether a UDP socket binds "[::]:0" now (closed at once).
bool ipv6_wildcard_bindable();

// "[" host "]:" port for an unbracketed host with a colon, else host ":" port;
// the host is trimmed.
std::string socket_addr_text(std::string_view host, std::uint16_t port);

struct BindAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  bool operator==(const BindAddress&) const = default;
};

// A literal socket address: "a.b.c.d:port" or "[v6]:port"; names are not
// resolved. The error is the parser's own text.
Result<BindAddress, std::string> parse_socket_addr(std::string_view text);

// socket_addr_text and parse_socket_addr together; the error reads
// "invalid bind address " + host + ":" + port + ": " + the parser's text.
Result<BindAddress, std::string> bind_address(std::string_view host, std::uint16_t port);

}  // namespace corvanta::server

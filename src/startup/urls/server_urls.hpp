#pragma once
// The server URL set: every URL at which clients reach the server (preferred
// first), the public https URLs handed to the pair relay, and whether a
// public address is expected at all (which gates the "not announced" notice).
#include <utility>  // before Asio (g++ 12)

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/server_config.hpp"
#include "db/settings.hpp"
#include "lib/ip_text.hpp"

namespace corvanta::urls {

struct ServerUrlSet {
  std::vector<std::string> urls;
  std::vector<std::string> pair_urls;  // https only, the public one first
  std::optional<std::string> public_https_url;
  bool public_address_expected = false;
  bool operator==(const ServerUrlSet&) const = default;
};

// The direct-TLS host name of an address, none when the node has no usable
// identity for it.
using DirectHostNamer = std::function<std::optional<std::string>(const IpAddress&)>;

// Whether (address, port) accepts a TCP connection in time.
using ReachabilityProbe =
    std::function<boost::asio::awaitable<bool>(const IpAddress&, std::uint16_t port)>;

// What the URL set is computed from.
struct UrlFacts {
  bool has_certificate = false;
  std::uint16_t port = 0;  // the listening port
  // The configured public address, else the one the direct-TLS flow learnt.
  std::optional<IpAddress> public_address;
  bool public_address_expected = false;
  std::vector<IpAddress> lan_addresses;  // detect_lan_ipv4()
  DirectHostNamer direct_host;           // empty: no direct host names
  std::string network_mode;              // settings, as stored
  std::string custom_url;                // settings, as stored
};

// Facts from the configuration and settings alone: the configured public
// address (expected then), the detected LAN address, no direct host names.
UrlFacts base_url_facts(const ServerConfig& config, const CorvantaSettings& settings,
                        bool has_certificate, std::uint16_t port);

// Adds what the direct-TLS flow knows: its host names, the public address
// the coordinator saw (a configured one wins) and, once a certificate pass
// has ended, that a public address was to be expected.
void add_direct_tls_facts(UrlFacts& facts, DirectHostNamer direct_host,
                          const std::optional<IpAddress>& learnt_address, bool attempt_finished);

// "" for the scheme's default port (https 443, http 80), else ":" + port.
std::string port_suffix(std::string_view scheme, std::uint16_t port);

// https URLs under the direct host names (with a certificate), then the
// plain http URLs of the addresses.
std::vector<std::string> lan_urls(const UrlFacts& facts);

// With a certificate and a public address outside the local network that
// has a direct host name.
std::optional<std::string> public_https_url(const UrlFacts& facts);

// The set, given whether the public URL accepted the test connection.
ServerUrlSet assemble_server_urls(const UrlFacts& facts, bool reachable);

// Tries the public URL (when there is one) with `probe`, then assembles.
// Never fails.
boost::asio::awaitable<ServerUrlSet> compute_server_urls(UrlFacts facts,
                                                         ReachabilityProbe probe = {});

// A TCP connection attempt bounded by `limit`; the connection is dropped at once.
boost::asio::awaitable<bool> accepts_connection(const IpAddress& address, std::uint16_t port,
                                                std::chrono::milliseconds limit);

// The address of the outbound interface: a UDP socket bound to 0.0.0.0:0 and
// connected (nothing is sent) to 192.0.2.1:80; kept only when it is a private
// IPv4 address. Empty on any failure.
std::vector<IpAddress> detect_lan_ipv4();

}  // namespace corvanta::urls

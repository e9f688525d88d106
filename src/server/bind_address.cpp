/*
 * Derives listening addresses and the port-mapping choice from the configured host. The decisions
 * take their facts through parameters, and short overloads supply the real environment, files and
 * sockets. For the server's own socket, bind_address first writes host and port as text and then
 * parses that text strictly, so a host name ends in an error instead of a lookup.
 */
#include "server/bind_address.hpp"

#include <utility>  // before Asio (g++ 12)

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <charconv>
#include <system_error>

#include "lib/white_space.hpp"
#include "platform/platform.hpp"
#include "startup/urls/server_urls.hpp"

namespace corvanta::server {

namespace {

// A variable that is empty or holds only white space counts as not set.
std::optional<std::string> set_text(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string t(trim_white_space(*raw));
  if (t.empty()) return std::nullopt;
  return t;
}

bool private_ipv4(const IpAddress& ip) {
  if (ip.family != IpAddress::Family::v4) return false;
  const auto& b = ip.bytes;
  if (b[0] == 127) return false;
  // The mask keeps the upper four bits of the second byte: 172.20.x.x gives 20 & 0xf0 = 16 and
  // matches, 172.32.x.x gives 32 and does not.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

constexpr std::string_view kSyntaxError = "invalid socket address syntax";

}  // namespace

UpnpSources process_upnp_sources() {
  UpnpSources s;
  s.env = [](const char* name) { return platform::env(name); };
  s.file_exists = [](const std::filesystem::path& p) {
    // The error-code overload does not throw; a path that cannot be examined counts as absent.
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  };
  s.lan_ipv4 = [] { return urls::detect_lan_ipv4(); };
  return s;
}

bool upnp_wanted(std::string_view host, const UpnpSources& sources) {
  // An explicit value is tested before any automatic rule, so it can turn mapping on even in a
  // container. Any other word, such as "maybe", falls through to the rules below.
  if (auto v = set_text(sources.env("CORVANTA_UPNP"))) {
    std::string lower = ascii_lower(*v);
    if (lower == "1" || lower == "true" || lower == "yes") return true;
    if (lower == "0" || lower == "false" || lower == "no") return false;
  }
  if (host == "127.0.0.1" || host == "::1") return false;
  if (sources.file_exists("/.dockerenv") || sources.file_exists("/run/.containerenv")) return false;
  if (set_text(sources.env("container"))) return false;
  auto lan = sources.lan_ipv4();
  // Only the first reported address is judged.
  return !lan.empty() && private_ipv4(lan.front());
}

bool upnp_wanted(std::string_view host) { return upnp_wanted(host, process_upnp_sources()); }

bool ipv6_wildcard_bindable() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket sock(io);
  boost::system::error_code ec;
  sock.open(boost::asio::ip::udp::v6(), ec);
  if (ec) return false;
  // Port 0 lets the system choose a free port, so the probe tests the address and not a particular
  // port. The close below has its own error variable to keep the bind result intact.
  sock.bind({boost::asio::ip::address_v6::any(), 0}, ec);
  boost::system::error_code ignored;
  sock.close(ignored);
  return !ec;
}

std::string peer_listen_address(std::string_view host,
                                const std::optional<std::string>& engine_peer_listen,
                                const std::function<bool()>& ipv6_bindable) {
  if (auto v = set_text(engine_peer_listen)) return *v;
  if (host == "0.0.0.0") return "0.0.0.0";
  // The probe is called for this host alone, so other hosts open no test socket.
  if (host == "::") return ipv6_bindable() ? "[::]" : "0.0.0.0";
  return std::string(host);
}

std::string peer_listen_address(std::string_view host) {
  return peer_listen_address(host, platform::env("ENGINE_PEER_LISTEN"), ipv6_wildcard_bindable);
}

std::string socket_addr_text(std::string_view host, std::uint16_t port) {
  std::string h(trim_white_space(host));
  // "::1" with port 8080 becomes "[::1]:8080"; a host that already starts with a bracket is left
  // alone.
  if (h.find(':') != std::string::npos && (h.empty() || h.front() != '[')) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Result<BindAddress, std::string> parse_socket_addr(std::string_view text) {
  std::string_view host_part, port_part;
  bool bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    auto close = text.find(']');
    // A colon and nothing else may follow the bracket. The length is tested first, so the index
    // stays inside the text.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return err(std::string(kSyntaxError));
    host_part = text.substr(1, close - 1);
    port_part = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return err(std::string(kSyntaxError));
    host_part = text.substr(0, colon);
    port_part = text.substr(colon + 1);
  }
  if (port_part.empty()) return err(std::string(kSyntaxError));
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_part.data(), port_part.data() + port_part.size(), port);
  // The whole text must be digits that fit 16 bits: "80x" stops early and "65536" is out of range.
  // Port 0 is accepted.
  if (ec != std::errc() || end != port_part.data() + port_part.size())
    return err(std::string(kSyntaxError));
  // The brackets choose the parser, so an IPv6 address without them is read as IPv4 and rejected.
  auto ip = bracketed ? parse_ipv6(host_part) : parse_ipv4(host_part);
  if (!ip) return err(std::string(kSyntaxError));
  return BindAddress{*ip, port};
}

Result<BindAddress, std::string> bind_address(std::string_view host, std::uint16_t port) {
  auto parsed = parse_socket_addr(socket_addr_text(host, port));
  if (!parsed)
    return err("invalid bind address " + std::string(host) + ":" + std::to_string(port) + ": " +
               parsed.error());
  return parsed;
}

}  // namespace corvanta::server

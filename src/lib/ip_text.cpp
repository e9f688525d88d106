#include "lib/ip_text.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace corvanta {

namespace {
// inet_pton needs a terminated string; an embedded NUL must not cut it short.
std::optional<std::string> c_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(text);
}
}  // namespace

std::optional<IpAddress> parse_ipv4(std::string_view text) {
  auto s = c_text(text);
  if (!s) return std::nullopt;
  // inet_pton accepts exactly four decimal parts 0..255 without leading zeros.
  IpAddress a;
  a.family = IpAddress::Family::v4;
  if (inet_pton(AF_INET, s->c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddress> parse_ipv6(std::string_view text) {
  auto s = c_text(text);
  if (!s) return std::nullopt;
  IpAddress a;
  a.family = IpAddress::Family::v6;
  if (inet_pton(AF_INET6, s->c_str(), a.bytes.data()) != 1) return std::nullopt;
  return a;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (auto a = parse_ipv4(text)) return a;
  return parse_ipv6(text);
}

std::string IpAddress::text() const {
  char buf[64] = {};
  int af = family == Family::v4 ? AF_INET : AF_INET6;
  if (!inet_ntop(af, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

}  // namespace corvanta

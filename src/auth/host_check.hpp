#pragma once
// Host checks: which names this server answers to while it has no password.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/request_head.hpp"

namespace corvanta::auth {

struct AllowedHosts {
  std::vector<std::string> hosts;          // lower-case host names
  std::optional<std::string> direct_host;  // node id + "." + direct domain
};

// Lower-case host of a Host-header-like text: trimmed, port (digits only) and
// IPv6 brackets removed, one trailing dot dropped. None when malformed/empty.
std::optional<std::string> normalize_host(std::string_view text);

// 1 to 5 bytes, all digits (no range check).
bool is_port_text(std::string_view text);

// Whether the request's Host names this server: an IP address, localhost, an
// allowed host, or a direct-TLS name of this node that encodes an address.
bool host_allowed(const RequestHead& head, const AllowedHosts& allowed);

}  // namespace corvanta::auth

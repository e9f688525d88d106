#pragma once
// The Host field and the HTTP/2 :authority: uri-host [":" port], the
// authority of a URI without userinfo. A request whose value is anything
// else, or whose two names for its target differ, is malformed.
#include <string_view>

namespace corvanta::mux {

// uri-host [":" port]: an IP literal in brackets ("[" IPv6 or IPvFuture
// "]"), or a reg-name (unreserved characters, sub-delims, %XX), and any
// digits after a colon. An empty value is valid (a target without host).
bool is_valid_host_field(std::string_view value);

// Two valid values name the same host and port: the host compared without
// case, a missing or empty port the same as the scheme's default (80 for
// "http", 443 for "https").
bool same_authority(std::string_view a, std::string_view b, std::string_view scheme);

}  // namespace corvanta::mux

#pragma once
// The parts of a request head the header checks look at, independent of the
// HTTP library and version that parsed it.
#include <optional>
#include <string_view>
#include <vector>

namespace corvanta::auth {

struct RequestHead {
  // Authority of the request URI: from an absolute-form or authority-form
  // request target, or the HTTP/2 ":authority"; none for origin-form.
  std::optional<std::string_view> authority;
  std::vector<std::string_view> host_headers;    // every Host header, in order
  std::vector<std::string_view> origin_headers;  // every Origin header, in order
};

// Authority (host and port, without user info) of an HTTP/1 request target:
// "http://h:1/x" and "h:1" give "h:1"; "/x" and "*" give none.
std::optional<std::string_view> target_authority(std::string_view target);

// Header text as the checks accept it: only visible ASCII, blanks and tabs.
bool is_header_text(std::string_view value);

}  // namespace corvanta::auth

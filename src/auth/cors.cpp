#include "auth/cors.hpp"

#include <string>

namespace corvanta::auth {

bool is_same_origin(const RequestHead& head) {
  if (head.origin_headers.empty()) return true;
  std::string_view origin = head.origin_headers.front();
  if (!is_header_text(origin)) return false;

  std::optional<std::string_view> host;
  if (!head.host_headers.empty() && is_header_text(head.host_headers.front()))
    host = head.host_headers.front();
  else
    host = head.authority;
  if (!host || host->empty()) return false;

  // Exact bytes: no case folding, no default ports.
  return origin == "http://" + std::string(*host) || origin == "https://" + std::string(*host);
}

}  // namespace corvanta::auth

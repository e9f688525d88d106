#pragma once
// Same-origin test and the CORS response headers.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "auth/request_head.hpp"

namespace corvanta::auth {

// No Origin header, or an Origin equal byte for byte to "http://" or
// "https://" followed by the request's host (Host header, else the URI
// authority).
bool is_same_origin(const RequestHead& head);

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kCorsHeaders{{
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers",
     "Authorization, Content-Type, Range, If-Range, If-Modified-Since, If-Unmodified-Since, "
     "X-Requested-With"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Content-Range, Accept-Ranges, Last-Modified, ETag"},
    {"access-control-allow-private-network", "true"},
    {"Access-Control-Max-Age", "86400"},
}};

// Sets every CORS header on `fields`, replacing values of the same name.
// Fields is any header map with set(name, value), e.g. Beast's fields.
template <class Fields>
void add_cors_headers(Fields& fields) {
  for (const auto& [name, value] : kCorsHeaders) fields.set(std::string(name), std::string(value));
}

}  // namespace corvanta::auth

#pragma once
// Response heads for HTTP/1.1 (internal): status line, handler headers with
// anything that could split the response dropped, Date, framing headers.
#include <string>
#include <string_view>

#include "mux/http_message.hpp"

namespace corvanta::mux {

std::string_view reason_phrase(unsigned status);
// The current time as an HTTP date, cached per second and per thread.
const std::string& http_date_now();
// A header the handler may send: a token name and a value without CR, LF or NUL.
bool header_is_safe(std::string_view name, std::string_view value);
// Headers the session sets itself for framing.
bool is_framing_header(std::string_view name);
// Statuses that never carry a body.
inline bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace corvanta::mux

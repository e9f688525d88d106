#pragma once
// Response heads for HTTP/1.1 and HTTP/2 (internal): handler headers with
// anything that could split the response dropped, Date, Content-Length.
#include <string>
#include <string_view>
#include <vector>

#include "mux/http_message.hpp"

namespace corvanta::mux {

// The one source of the reason phrase HTTP/1.1 answers carry: the standard
// phrase of a registered status, empty for a code outside the registry (the
// status line then ends after the code, as HTTP/1.1 allows).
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

// The header fields both sessions send, in order. Content-Length is among them
// whenever the length is known; `open_length` says the body follows without
// one (HTTP/1.1 then frames it chunked, or by closing for HTTP/1.0).
struct ResponseHead {
  struct Field {
    std::string name;
    std::string value;
  };
  std::vector<Field> fields;
  bool open_length = false;
};
// `head_request`: the answer to HEAD, whose given Content-Length is kept.
// `http2`: names lower-cased and TE dropped as HTTP/2 requires.
ResponseHead build_response_head(const Response& resp, bool head_request, bool http2);

}  // namespace corvanta::mux

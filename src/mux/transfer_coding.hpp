#pragma once
// Request framing by Transfer-Encoding (HTTP/1.1 message body length rules).
#include <string_view>

namespace corvanta::mux {

// 0 when a request with this Transfer-Encoding list (all fields joined by
// commas) may be read as chunked; else the status to refuse it with before
// closing: 501 for a known coding this server does not decode, 400 for
// anything else (an unknown or empty coding, "chunked" not last or twice, a
// Content-Length alongside, or an HTTP/1.0 request).
unsigned transfer_coding_status(std::string_view codings, bool has_content_length, int version);

}  // namespace corvanta::mux

#pragma once
// The HTTP answer of an ApiError, the one every route sends: its status,
// Content-Type kJsonContentType, the compact {"error": message} and, for a
// busy refusal, Retry-After.
#include <utility>  // before Asio (g++ 12)

#include "lib/api_error.hpp"
#include "mux/http_message.hpp"

namespace corvanta::mux {

Response error_reply(ApiError error);

}  // namespace corvanta::mux

/*
 * Builds the HTTP response for an API error, adding a Retry-After header only when the error
 * carries a delay.
 */
#include "mux/error_reply.hpp"

#include <string>

namespace corvanta::mux {

Response error_reply(ApiError error) {
  ApiErrorResponse e = api_error_response(std::move(error));
  Response r = Response::text(e.status, std::move(e.body), std::move(e.content_type));
  if (e.retry_after_secs) r.headers.set("Retry-After", std::to_string(*e.retry_after_secs));
  return r;
}

}  // namespace corvanta::mux

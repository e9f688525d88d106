/*
 * Builds error values from a message and a status, and turns them into the JSON answer; api_busy
 * alone also sets the retry delay.
 */
#include "lib/api_error.hpp"

#include <nlohmann/json.hpp>

namespace corvanta {

ApiError api_bad_request(std::string_view message) { return {std::string(message), 400}; }
ApiError api_not_found(std::string_view message) { return {std::string(message), 404}; }
ApiError api_error(std::uint16_t status, std::string_view message) { return {std::string(message), status}; }
ApiError api_busy(std::uint16_t status, std::string_view message, std::uint32_t retry_after_secs) {
  return {std::string(message), status, retry_after_secs};
}

std::string api_error_body(std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  // Indent -1 gives the compact form. The replace handler matters because nlohmann's default one
  // throws on invalid UTF-8, which would lose the error answer.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiErrorResponse api_error_response(ApiError error) {
  return {error.status, std::string(kJsonContentType), api_error_body(error.message), error.retry_after_secs};
}

}  // namespace corvanta

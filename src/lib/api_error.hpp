#pragma once
// The one error value HTTP handlers return, and its JSON answer
// {"error": message}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

struct ApiError {
  std::string message;  // sent to the client unchanged
  std::uint16_t status = 500;
  // A refusal for a busy bound says when to try again: sent as Retry-After.
  std::optional<std::uint32_t> retry_after_secs = std::nullopt;
};

ApiError api_bad_request(std::string_view message);  // 400
ApiError api_not_found(std::string_view message);    // 404
ApiError api_error(std::uint16_t status, std::string_view message);
// A busy refusal (429 for a client's own share, 503 for a shared bound).
ApiError api_busy(std::uint16_t status, std::string_view message, std::uint32_t retry_after_secs);

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// What the router sends for an error: its status, Content-Type
// kJsonContentType, the compact body and, when set, Retry-After.
struct ApiErrorResponse {
  std::uint16_t status = 500;
  std::string content_type;
  std::string body;
  std::optional<std::uint32_t> retry_after_secs;
};

// Compact {"error":"..."}; invalid UTF-8 in the message becomes U+FFFD.
std::string api_error_body(std::string_view message);
ApiErrorResponse api_error_response(ApiError error);

}  // namespace corvanta

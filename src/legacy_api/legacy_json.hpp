#pragma once
// Reading legacy API request bodies and writing its answers. Bodies are
// read leniently: a text key holding another JSON type counts as absent,
// and integers must be JSON integers.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::legacy_api {

// One complete JSON document, else 400 "Invalid JSON body" (an empty body
// included).
Result<nlohmann::json, ApiError> parse_json_body(std::string_view body);

// The string at `key`; none when absent or of another type.
std::optional<std::string> json_text_at(const nlohmann::json& object, std::string_view key);
// The same with the empty text for none.
std::string json_text_or_empty(const nlohmann::json& object, std::string_view key);
// A JSON integer that fits a signed 64-bit number; floats, strings and
// integers past the range count as absent.
std::optional<std::int64_t> json_int_at(const nlohmann::json& object, std::string_view key);
// null gives "", a string itself, anything else its compact JSON text.
std::string json_text_value(const nlohmann::json& value);
// "data": none when absent, else json_text_value of it.
std::optional<std::string> json_data_at(const nlohmann::json& object);
// JSON true, or a string equal to "true" (ASCII case ignored) or "1".
bool json_flag_at(const nlohmann::json& object, std::string_view key);

struct MetaFields {
  std::optional<std::string> title;
  std::optional<std::string> poster;
  std::optional<std::string> category;
  std::optional<std::string> data;
};
MetaFields read_meta_fields(const nlohmann::json& object, std::optional<std::string> data);

// The HTTP answer of an ApiError: its status, Content-Type
// "application/json; charset=utf-8" and {"error": message}.
mux::Response api_error_answer(const ApiError& error);
// 200 with the compact JSON and Content-Type "application/json".
mux::Response json_answer(const nlohmann::ordered_json& body);
// 200 with an empty body.
mux::Response empty_answer();

// The whole request body within the route's limit (the router enforces it):
// 413 past the limit, 400 when it cannot be read.
boost::asio::awaitable<Result<std::string, ApiError>> read_request_body(mux::Request& req);

// Whether the access layer let the request act as the owner.
bool owner_verified(const mux::Request& req);

}  // namespace corvanta::legacy_api

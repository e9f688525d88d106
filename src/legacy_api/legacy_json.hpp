#pragma once
// Reading legacy API request bodies (the fields in body_fields.hpp) and
// writing its answers.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "legacy_api/body_fields.hpp"
#include "lib/api_error.hpp"
#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::legacy_api {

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

#pragma once
// The fields of legacy API request bodies, read leniently: a text key holding
// another JSON type counts as absent, and integers must be JSON integers.
// Nothing here needs the server's runtime.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/api_error.hpp"
#include "lib/result.hpp"

namespace corvanta::legacy_api {

// One complete JSON document, else 400 "Invalid JSON body" (an empty body
// included); one nested deeper than kJsonDepthMost says so in the message.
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

}  // namespace corvanta::legacy_api

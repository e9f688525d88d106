/*
 * Parses a legacy request body and reads single fields from it. Only parse_json_body reports an
 * error; the keyed readers find their value through member() and answer a missing key, or a
 * document that is not an object, with none, empty text or false. What a value of another type
 * means is decided by each reader.
 */
#include "legacy_api/body_fields.hpp"

#include <limits>

#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"

namespace corvanta::legacy_api {

using nlohmann::json;

Result<json, ApiError> parse_json_body(std::string_view body) {
  auto value = read_json(body);
  if (value) return std::move(*value);
  // Only the nesting fault passes on the reader's message; other faults get the fixed text.
  if (value.error().fault == JsonFault::too_deep)
    return err(api_bad_request("Invalid JSON body: " + value.error().message));
  return err(api_bad_request("Invalid JSON body"));
}

namespace {
// The pointer refers into `object` and is good only while that lives unchanged. A key holding JSON
// null gives a pointer, not nullptr, which is how json_data_at tells null ("") from absent (none).
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> json_text_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string json_text_or_empty(const json& object, std::string_view key) {
  return json_text_at(object, key).value_or(std::string());
}

std::optional<std::int64_t> json_int_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return std::nullopt;
  // Must come before the is_number_integer test, which is also true for unsigned values:
  // 9223372036854775808 would otherwise pass through it and turn negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::string json_text_value(const json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 inside the value is replaced; the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> json_data_at(const json& object) {
  const json* v = member(object, "data");
  if (!v) return std::nullopt;
  return json_text_value(*v);
}

bool json_flag_at(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Numbers do not count: the string "1" is true, the JSON number 1 is false.
  if (!v->is_string()) return false;
  const std::string text = ascii_lower(v->get<std::string>());
  return text == "true" || text == "1";
}

MetaFields read_meta_fields(const json& object, std::optional<std::string> data) {
  return {json_text_at(object, "title"), json_text_at(object, "poster"),
          json_text_at(object, "category"), std::move(data)};
}

}  // namespace corvanta::legacy_api

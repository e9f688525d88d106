#include "legacy_api/legacy_json.hpp"

#include <limits>

#include "auth/access_rules.hpp"
#include "http_torrents/status_records.hpp"
#include "lib/white_space.hpp"

namespace corvanta::legacy_api {

using nlohmann::json;

Result<json, ApiError> parse_json_body(std::string_view body) {
  json value = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return err(api_bad_request("Invalid JSON body"));
  return value;
}

namespace {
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
  if (!v->is_string()) return false;
  const std::string text = ascii_lower(v->get<std::string>());
  return text == "true" || text == "1";
}

MetaFields read_meta_fields(const json& object, std::optional<std::string> data) {
  return {json_text_at(object, "title"), json_text_at(object, "poster"),
          json_text_at(object, "category"), std::move(data)};
}

mux::Response api_error_answer(const ApiError& error) {
  ApiErrorResponse r = api_error_response(error);
  return mux::Response::text(r.status, std::move(r.body), std::move(r.content_type));
}

mux::Response json_answer(const nlohmann::ordered_json& body) {
  return mux::Response::text(200, http_torrents::json_text(body), "application/json");
}

mux::Response empty_answer() {
  mux::Response r;
  r.status = 200;
  return r;
}

boost::asio::awaitable<Result<std::string, ApiError>> read_request_body(mux::Request& req) {
  // The route's own limit is enforced by the router's body wrapper.
  auto text = co_await req.body.read_all(std::numeric_limits<std::size_t>::max());
  if (text) co_return std::move(*text);
  if (text.error().kind == mux::BodyErrorKind::TooLarge)
    co_return err(api_error(413, "Failed to buffer the request body: length limit exceeded"));
  co_return err(api_bad_request("Failed to buffer the request body: " + text.error().message));
}

bool owner_verified(const mux::Request& req) {
  const auto* v = req.ext.get<auth::OwnerSurfaceVerified>();
  return v && v->value;
}

}  // namespace corvanta::legacy_api

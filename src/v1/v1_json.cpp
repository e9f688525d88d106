/*
 * Writes the JSON answers of the v1 API and reads its JSON request bodies. read_json_body checks
 * the content type, collects the body and hands it to parse_json_body_text, which checks syntax
 * and field types in turn. The outcome is either BodyFields, whose getters report an unusable
 * field as absent, or a finished refusal for the caller to send.
 */
#include "v1/v1_json.hpp"

#include <charconv>
#include <limits>

#include "lib/json_reader.hpp"
#include "lib/white_space.hpp"

namespace corvanta::v1 {

using nlohmann::json;
using nlohmann::ordered_json;

nlohmann::ordered_json error_json(const ErrorBody& body) {
  ordered_json out;
  out["error"] = body.error;
  if (body.field) out["field"] = *body.field;
  return out;
}

mux::Response v1_json(unsigned status, const ordered_json& body) {
  // The replace handler turns invalid UTF-8 into U+FFFD; by default dump would throw on such a
  // string, which may come from a torrent name.
  return mux::Response::text(status, body.dump(-1, ' ', false, json::error_handler_t::replace),
                             std::string(kV1ContentType));
}

mux::Response v1_error(unsigned status, std::string_view code) {
  return v1_error_body(status, ErrorBody{std::string(code), std::nullopt});
}

ErrorBody v1_bad_request(std::string field) { return ErrorBody{"bad_request", std::move(field)}; }

mux::Response v1_error_body(unsigned status, const ErrorBody& body) { return v1_json(status, error_json(body)); }

mux::Response v1_ok() { return v1_json(200, ordered_json{{"ok", true}}); }

mux::Response v1_internal_error() { return v1_error(500, "internal_error"); }

// Absent, null and of another type all look the same to the caller; has tells whether a non-null
// value is there.
std::optional<std::string> BodyFields::text(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool BodyFields::has(std::string_view key) const {
  auto it = object_.find(key);
  return it != object_.end() && !it->is_null();
}

std::optional<std::uint64_t> BodyFields::count(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be digits: "007" gives 7, while "+5", "-1", " 5" and "5x" give none, as
  // does 18446744073709551616, which overflows.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "Application/JSON; charset=utf-8" becomes "application/json". Without a semicolon, find returns
// npos and substr takes the whole text.
std::string media_type_essence(std::string_view content_type) {
  return ascii_lower(trim_white_space(content_type.substr(0, content_type.find(';'))));
}

namespace {

mux::Response refusal(unsigned status, std::string text) { return mux::Response::text(status, std::move(text)); }

bool json_media(std::string_view essence, BodyMedia media) {
  if (essence == "application/json") return true;
  if (media == BodyMedia::plain_json) return false;
  if (!essence.starts_with("application/") || !essence.ends_with("+json")) return false;
  // 12 and 5 are the lengths of "application/" and "+json". The two can't overlap, so the
  // subtraction doesn't wrap: "application/problem+json" leaves "problem", and "application/+json"
  // leaves nothing and is refused.
  std::string_view sub = essence.substr(12, essence.size() - 12 - 5);
  return !sub.empty() && sub.find('/') == std::string_view::npos;
}

bool kind_matches(const json& value, FieldKind kind) {
  // Null passes for either kind, because the BodyFields getters treat it as absent.
  if (value.is_null()) return true;
  if (kind == FieldKind::text) return value.is_string();
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

Result<BodyFields, mux::Response> parse_json_body_text(std::string_view content_type, std::string_view body,
                                                       BodyMedia media, const std::vector<BodyField>& fields) {
  if (!json_media(media_type_essence(content_type), media))
    return err(refusal(415, "Expected request with `Content-Type: application/json`"));
  // Tested apart from the strict reader so that broken syntax gets 400, while valid JSON that the
  // strict reader rejects gets 422, unless it is nested too deep, which is 400 again.
  if (!json::accept(body)) return err(refusal(400, "Failed to parse the request body as JSON"));
  auto parsed = read_strict_json(body);
  if (!parsed && parsed.error().fault == JsonFault::too_deep)
    return err(refusal(400, "Failed to parse the request body as JSON: " + parsed.error().message));
  if (!parsed) return err(refusal(422, "Failed to deserialize the JSON body: " + parsed.error().message));
  if (!parsed->is_object()) return err(refusal(422, "Failed to deserialize the JSON body: expected an object"));
  for (const auto& f : fields) {
    auto it = parsed->find(f.key);
    // An absent field passes, so a handler must check for itself that a required one is there.
    if (it == parsed->end() || kind_matches(*it, f.kind)) continue;
    return err(refusal(422, "Failed to deserialize the JSON body: invalid type of `" + std::string(f.key) + "`"));
  }
  return BodyFields(std::move(*parsed));
}

boost::asio::awaitable<Result<BodyFields, mux::Response>> read_json_body(mux::Request& req, BodyMedia media,
                                                                         const std::vector<BodyField>& fields,
                                                                         bool empty_allowed) {
  const std::string* ct = req.headers.get("content-type");
  // The type is checked before a byte of the body is read.
  if (!ct || !json_media(media_type_essence(*ct), media))
    co_return err(refusal(415, "Expected request with `Content-Type: application/json`"));
  // Sets no limit of its own; a TooLarge error comes from the body reader and becomes 413.
  auto text = co_await req.body.read_all(std::numeric_limits<std::size_t>::max());
  if (!text) {
    if (text.error().kind == mux::BodyErrorKind::TooLarge)
      co_return err(refusal(413, "Failed to buffer the request body: length limit exceeded"));
    co_return err(refusal(400, "Failed to buffer the request body: " + text.error().message));
  }
  // Even an empty body needs a JSON content type, as that was checked above. It yields BodyFields
  // without any field set.
  if (empty_allowed && trim_white_space(*text).empty()) co_return BodyFields();
  co_return parse_json_body_text(*ct, *text, media, fields);
}

}  // namespace corvanta::v1

#pragma once
// The shared vocabulary of the client device API: its JSON answers, the
// error body {"error": code[, "field": name]} and the reading of request
// bodies into checked JSON objects.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "mux/http_message.hpp"

namespace corvanta::v1 {

inline constexpr std::string_view kV1ContentType = "application/json";

struct ErrorBody {
  std::string error;
  std::optional<std::string> field;
};

nlohmann::ordered_json error_json(const ErrorBody& body);
// The answer with `status` and the compact JSON, Content-Type application/json.
mux::Response v1_json(unsigned status, const nlohmann::ordered_json& body);
// {"error": code}
mux::Response v1_error(unsigned status, std::string_view code);
// {"error": "bad_request", "field": field}; sent with 400.
ErrorBody v1_bad_request(std::string field);
mux::Response v1_error_body(unsigned status, const ErrorBody& body);
// 200 {"ok": true}
mux::Response v1_ok();
// 500 {"error": "internal_error"}
mux::Response v1_internal_error();

// The JSON type a known body key must have; JSON null counts as absent.
enum class FieldKind { text, count };
struct BodyField {
  std::string_view key;
  FieldKind kind = FieldKind::text;
};

// A read body: an object whose known keys hold their kind or are absent.
class BodyFields {
 public:
  BodyFields() = default;
  explicit BodyFields(nlohmann::json object) : object_(std::move(object)) {}
  std::optional<std::string> text(std::string_view key) const;
  bool has(std::string_view key) const;
  std::optional<std::uint64_t> count(std::string_view key) const;

 private:
  nlohmann::json object_ = nlohmann::json::object();
};

enum class BodyMedia {
  any_json,    // application/json or application/<name>+json
  plain_json,  // application/json only: owner routes that change state
};

// Reads the body (the pairing start and the claim after their rate check,
// every other route first): 415 without a JSON Content-Type, 413 past the route's
// limit, 400 for text that is not JSON or nests deeper than kJsonDepthMost,
// 422 for a value that is not an object, a repeated key or a known key of
// another type. These refusals are plain text.
// With `empty_allowed`, a body of nothing (or blanks) reads as no keys.
boost::asio::awaitable<Result<BodyFields, mux::Response>> read_json_body(
    mux::Request& req, BodyMedia media, const std::vector<BodyField>& fields, bool empty_allowed = false);

// The same check on a body already in hand (for tests and fuzzing).
Result<BodyFields, mux::Response> parse_json_body_text(std::string_view content_type, std::string_view body,
                                                       BodyMedia media, const std::vector<BodyField>& fields);

// Plain decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The media type essence of a Content-Type value, lower-cased.
std::string media_type_essence(std::string_view content_type);

}  // namespace corvanta::v1

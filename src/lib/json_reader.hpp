#pragma once
// The one reader of JSON text that comes from outside (request bodies,
// answers of indexers and of the certificate services, stored documents).
// It builds the value in a single pass and refuses nesting deeper than
// kJsonDepthMost, so no later step (dump, copy, walk) recurses deeper than
// that. The strict form also refuses a key given twice in one object. Both
// cost time linear in the text.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace corvanta {

// No real document nests this deep; the limit keeps recursion over a read
// value far from any thread's stack.
inline constexpr std::size_t kJsonDepthMost = 64;

enum class JsonFault {
  syntax,        // not JSON, or text after the value
  too_deep,      // arrays and objects open more than kJsonDepthMost deep
  repeated_key,  // strict form only: "duplicate field `k`"
};

struct JsonFailure {
  JsonFault fault = JsonFault::syntax;
  // The parser's own message for syntax, else one of ours.
  std::string message;
};

// A key given twice keeps its last value, as nlohmann's parse does.
Result<nlohmann::json, JsonFailure> read_json(std::string_view text);
Result<nlohmann::ordered_json, JsonFailure> read_ordered_json(std::string_view text);
// Refuses a key given twice in one object.
Result<nlohmann::json, JsonFailure> read_strict_json(std::string_view text);

}  // namespace corvanta

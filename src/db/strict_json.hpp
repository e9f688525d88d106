#pragma once
// JSON text parsing that rejects a key given twice in one object.
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"

namespace corvanta::db {

// The parsed value, or the reader's message ("duplicate field `k`" for a
// repeated key). Trailing text other than white space is an error.
Result<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace corvanta::db

#pragma once
// Percent-decoding and application/x-www-form-urlencoded query pairs.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta {

// Decodes %XX escapes into raw bytes; a "%" not followed by two hex digits is
// kept literally. With `plus_as_space`, "+" becomes a blank.
std::string percent_decode_bytes(std::string_view text, bool plus_as_space);

// One form component: "+" as a blank, %XX decoded, ill-formed UTF-8 replaced
// by U+FFFD so the result is always valid text.
std::string form_decode(std::string_view text);

// The pairs of a form-encoded query in order: split at "&" (empty pieces
// skipped), each at its first "=" (no "=" gives an empty value), both sides
// decoded with form_decode.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace corvanta

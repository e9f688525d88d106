#pragma once
// Compact text of an engine document: keys in byte order (the engine's JSON
// objects keep them sorted), UTF-8 unescaped. Invalid UTF-8 in a text value
// is replaced by U+FFFD, so one bad name never makes a document unwritable.
#include <string>

#include <nlohmann/json.hpp>

#include "config/outcome.hpp"

namespace cv::engine {

// Code 500 with the JSON library's message when rendering fails.
Outcome<std::string> render_document(const nlohmann::json& doc);

// Sets `key` only when `value` is above 0, so zero counters are left out.
void put_positive(nlohmann::json& object, const char* key, std::int64_t value);

}  // namespace cv::engine

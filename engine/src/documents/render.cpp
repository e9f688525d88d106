/*
 * Turns a built JSON document into one line of text and lets its builders skip counters of zero or
 * less.
 */
#include "documents/render.hpp"

namespace cv::engine {

Outcome<std::string> render_document(const nlohmann::json& doc) {
  try {
    // An indent of -1 adds no line breaks.
    return Outcome<std::string>::success(
        doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Outcome<std::string>::failure(kCodeInternal, e.what());
  }
}

void put_positive(nlohmann::json& object, const char* key, std::int64_t value) {
  if (value > 0) object[key] = value;
}

}  // namespace cv::engine

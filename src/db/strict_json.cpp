/*
 * Parses JSON text with a callback that follows the parser's events and keeps a stack of key sets,
 * one for each object still being read. A repeated key leaves the parser as an exception, and that
 * and the library's own exceptions come back as an error result.
 */
#include "db/strict_json.hpp"

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvanta::db {

namespace {
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  using nlohmann::json;
  // One key set per open object, innermost last.
  std::vector<std::set<std::string>> open_objects;
  auto on_event = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        // Only the innermost set is checked, so {"a":{"a":1}} passes while {"a":1,"a":2} fails at
        // the second key.
        if (!open_objects.empty() && !open_objects.back().insert(key).second)
          throw DuplicateKey("duplicate field `" + key + "`");
        break;
      }
      default:
        break;
    }
    // Returning false would drop the value from the parsed result.
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), on_event);
  } catch (const DuplicateKey& e) {
    return err(std::string(e.what()));
  } catch (const json::exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace corvanta::db

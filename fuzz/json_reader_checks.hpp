#pragma once
// What every JSON fuzz target holds the one reader to, whatever the input:
// it reads exactly the texts the library accepts that nest at most
// kJsonDepthMost deep, gives then the library's own value (the strict form
// too, unless a key repeats), and fails otherwise with the library's own
// message for broken text.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json_reader.hpp"

namespace corvanta::fuzz_checks {

// The deepest nesting of an accepted text, counted by a SAX pass that builds
// nothing.
struct DepthCounter {
  using json = nlohmann::json;
  std::size_t depth = 0, deepest = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t&) { return true; }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
};

// The value's own nesting, walked without recursion.
inline std::size_t nesting_of(const nlohmann::json& value) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
  std::size_t deepest = 0;
  while (!todo.empty()) {
    auto [v, depth] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *v) todo.emplace_back(&child, depth + 1);
  }
  return deepest;
}

inline std::string library_message(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
  return {};
}

inline void check_reader(std::string_view text) {
  auto lax = read_json(text);
  auto strict = read_strict_json(text);
  if (!nlohmann::json::accept(text)) {
    if (lax || strict) std::abort();
    if (lax.error().fault == JsonFault::repeated_key) std::abort();
    if (lax.error().fault == JsonFault::syntax && lax.error().message != library_message(text)) std::abort();
    return;
  }
  DepthCounter counter;
  nlohmann::json::sax_parse(text, &counter);
  if (counter.deepest > kJsonDepthMost) {
    if (lax || lax.error().fault != JsonFault::too_deep) std::abort();
    if (strict || strict.error().fault == JsonFault::syntax) std::abort();
    return;
  }
  if (!lax || nesting_of(*lax) != counter.deepest || *lax != nlohmann::json::parse(text)) std::abort();
  if (strict ? *strict != *lax : strict.error().fault != JsonFault::repeated_key) std::abort();
}

}  // namespace corvanta::fuzz_checks

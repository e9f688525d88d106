#include "lib/json_reader.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace corvanta {

namespace {

// nlohmann's SAX interface, building the value as its DOM parser does, with
// the depth bound and the repeated-key check on the way. Each open object
// already holds the keys seen so far, so the check is one lookup a key.
template <class Json>
class BoundedJsonBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  BoundedJsonBuilder(Json& root, bool refuse_repeated_keys) : root_(root), strict_(refuse_repeated_keys) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Json& object = *open_.back();
    if (strict_ && object.contains(k)) return fail(JsonFault::repeated_key, "duplicate field `" + k + "`");
    member_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    return fail(JsonFault::syntax, e.what());
  }

  std::optional<JsonFailure>& failure() { return failure_; }

 private:
  // Where the next value goes: the root, the end of the open array, or the
  // member of the open object whose key came last.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  template <class V>
  bool put(V&& v) {
    place(Json(std::forward<V>(v)));
    return true;
  }
  bool open(typename Json::value_t kind) {
    if (open_.size() >= kJsonDepthMost)
      return fail(JsonFault::too_deep, "nested deeper than " + std::to_string(kJsonDepthMost) + " levels");
    open_.push_back(place(Json(kind)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool fail(JsonFault fault, std::string message) {
    if (!failure_) failure_ = JsonFailure{fault, std::move(message)};
    return false;
  }

  Json& root_;
  const bool strict_;
  std::vector<Json*> open_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;
  std::optional<JsonFailure> failure_;
};

template <class Json>
Result<Json, JsonFailure> read_bounded(std::string_view text, bool strict) {
  Json root;
  BoundedJsonBuilder<Json> builder(root, strict);
  bool done = false;
  try {
    done = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const nlohmann::json::exception& e) {
    builder.failure() = JsonFailure{JsonFault::syntax, e.what()};
  }
  if (!done || builder.failure()) {
    if (!builder.failure()) builder.failure() = JsonFailure{JsonFault::syntax, "unreadable JSON"};
    return err(std::move(*builder.failure()));
  }
  return root;
}

}  // namespace

Result<nlohmann::json, JsonFailure> read_json(std::string_view text) {
  return read_bounded<nlohmann::json>(text, false);
}

Result<nlohmann::ordered_json, JsonFailure> read_ordered_json(std::string_view text) {
  return read_bounded<nlohmann::ordered_json>(text, false);
}

Result<nlohmann::json, JsonFailure> read_strict_json(std::string_view text) {
  return read_bounded<nlohmann::json>(text, true);
}

}  // namespace corvanta

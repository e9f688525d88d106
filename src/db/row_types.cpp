/*
 * Converts lists of TorrentFileStat to JSON array text and back. Writing tolerates paths with
 * broken text encoding, while reading is strict about types. The first bad element or field ends
 * the reading with an error, and no partial list is returned.
 */
#include "db/row_types.hpp"

#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"

namespace corvanta {

std::string file_stats_to_json(const std::vector<TorrentFileStat>& stats) {
  // ordered_json keeps the order of insertion; plain nlohmann::json would sort the keys and put
  // length before path.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& s : stats) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = s.id;
    o["path"] = s.path;
    o["length"] = s.length;
    a.push_back(std::move(o));
  }
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default one
  // would throw.
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {
Result<std::int64_t> signed_field(const nlohmann::json& v, const char* key) {
  // The library parses non-negative integers as unsigned, and is_number_integer is true for both
  // kinds, so they are handled apart. -1 passes here, 9223372036854775808 fails the range test
  // below and 1.0 fails both.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return err("invalid type for `" + std::string(key) + "` in struct TorrentFileStat, expected i64");
}
}  // namespace

Result<std::vector<TorrentFileStat>> file_stats_from_json(std::string_view text) {
  auto parsed = read_strict_json(text);
  if (!parsed) return err(std::move(parsed).error().message);
  if (!parsed->is_array()) return err(std::string("invalid type: expected a sequence of struct TorrentFileStat"));
  std::vector<TorrentFileStat> out;
  for (const auto& e : *parsed) {
    if (!e.is_object()) return err(std::string("invalid type: expected struct TorrentFileStat"));
    TorrentFileStat s;
    // A missing key keeps the default, but a key present with null reaches signed_field and is an
    // error.
    if (auto it = e.find("id"); it != e.end()) {
      auto v = signed_field(*it, "id");
      if (!v) return err(std::move(v).error());
      s.id = *v;
    }
    if (auto it = e.find("path"); it != e.end()) {
      if (!it->is_string()) return err(std::string("invalid type for `path` in struct TorrentFileStat"));
      s.path = it->get<std::string>();
    }
    if (auto it = e.find("length"); it != e.end()) {
      auto v = signed_field(*it, "length");
      if (!v) return err(std::move(v).error());
      s.length = *v;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvanta

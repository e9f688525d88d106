/*
 * Turns the query string of a resolve request into a ResolveQuery and answers what follows from
 * it: whether a stored torrent is the wanted title, and what text and file to search for. Parsing
 * settles the ranges and the order of the titles; the matching and search functions rely on both
 * without checking again.
 */
#include "v1/resolve_query.hpp"

#include <nlohmann/json.hpp>

#include "lib/json_reader.hpp"
#include "lib/percent.hpp"
#include "lib/white_space.hpp"
#include "v1/release_names.hpp"
#include "v1/v1_json.hpp"

namespace corvanta::v1 {

namespace {

std::optional<std::uint32_t> u32_of(std::string_view text) {
  auto v = parse_decimal_u64(text);
  if (!v || *v > 0xffffffffULL) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

void add_title(std::vector<std::string>& titles, const std::string& title) {
  if (title.empty()) return;
  const std::string lower = ascii_lower(title);
  for (const auto& t : titles)
    if (ascii_lower(t) == lower) return;
  titles.push_back(title);
}

}  // namespace

ResolveQuery parse_resolve_query(std::string_view raw_query) {
  ResolveQuery q;
  std::string original_title, title;
  std::vector<std::string> aliases;
  for (const auto& [key, raw] : form_pairs(raw_query)) {
    const std::string value(trim_white_space(raw));
    if (key == "tmdb_id") {
      auto v = parse_decimal_u64(value);
      // The last occurrence wins even when unreadable: tmdb_id=5&tmdb_id=x leaves no id, while a
      // later blank title keeps the earlier one.
      q.tmdb_id = v && *v != 0 ? v : std::nullopt;
    } else if (key == "type") {
      if (value == "tv" || value == "movie") q.type = value;
    } else if (key == "original_title") {
      if (!value.empty()) original_title = value;
    } else if (key == "title") {
      if (!value.empty()) title = value;
    } else if (key == "alias") {
      aliases.push_back(value);
    } else if (key == "season" || key == "episode") {
      auto v = u32_of(value);
      (key == "season" ? q.season : q.episode) = v && *v > 0 ? v : std::nullopt;
    } else if (key == "year") {
      auto v = u32_of(value);
      q.year = v && *v >= 1880 && *v <= 2100 ? v : std::nullopt;
    }
  }
  // Added after the loop so that the primary title, which search_text takes from the front,
  // doesn't depend on the order of the parameters.
  add_title(q.titles, original_title);
  add_title(q.titles, title);
  for (const auto& a : aliases) add_title(q.titles, a);
  return q;
}

std::optional<std::uint64_t> data_catalogue_id(std::string_view data) {
  if (data.empty()) return std::nullopt;
  const auto parsed = read_json(data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const char* key : {"tmdbId", "tmdb_id", "id"}) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The first key present decides, even with an unusable value: {"tmdbId":"603","id":603} gives
    // no id.
    return std::nullopt;
  }
  return std::nullopt;
}

bool title_matches(const http_torrents::TorrentStatusDto& status, const ResolveQuery& query) {
  // Without the check on query.tmdb_id, two absent ids would compare equal and count as a match. A
  // differing id doesn't rule the torrent out; its title or name may still match.
  if (query.tmdb_id && status.data && data_catalogue_id(*status.data) == query.tmdb_id) return true;
  return text_matches_titles(status.title, query.titles, query.year) ||
         text_matches_titles(status.name, query.titles, query.year);
}

std::string search_text(const ResolveQuery& query) {
  if (query.titles.empty()) return {};
  if (query.type == "movie" && query.year) return query.titles.front() + " " + std::to_string(*query.year);
  return query.titles.front();
}

std::string search_file_spec(const ResolveQuery& query) {
  // Season 1 with episode 2 gives "s1e2"; a season alone gives "auto".
  if (query.season && query.episode)
    return "s" + std::to_string(*query.season) + "e" + std::to_string(*query.episode);
  return "auto";
}

}  // namespace corvanta::v1

#pragma once
// The query of GET /api/v1/resolve and which stored torrents it names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_torrents/status_records.hpp"

namespace corvanta::v1 {

struct ResolveQuery {
  std::optional<std::uint64_t> tmdb_id;  // never 0
  std::string type = "movie";            // "movie" or "tv"
  std::vector<std::string> titles;       // original_title, title, aliases; the first is the primary
  std::optional<std::uint32_t> season;   // above 0
  std::optional<std::uint32_t> episode;  // above 0
  std::optional<std::uint32_t> year;     // 1880..2100
};

// Values percent-decoded and trimmed; unreadable values count as absent,
// titles equal but for ASCII case are kept once.
ResolveQuery parse_resolve_query(std::string_view raw_query);

// The catalogue id in a torrent's data ("tmdbId", "tmdb_id" or "id",
// whichever comes first) as a non-negative integer.
std::optional<std::uint64_t> data_catalogue_id(std::string_view data);

// The catalogue id of its data, else a title match on its title or name.
bool title_matches(const http_torrents::TorrentStatusDto& status, const ResolveQuery& query);

// What resolve searches for: the primary title, with the year for a movie.
std::string search_text(const ResolveQuery& query);
// "s<season>e<episode>" when both are given, else "auto".
std::string search_file_spec(const ResolveQuery& query);

}  // namespace corvanta::v1

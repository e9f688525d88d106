#pragma once
// The legacy API's torrent records as it writes them: keys in declared
// order, absent optional members left out (never null).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/row_types.hpp"
#include "db/viewed_rows.hpp"

namespace corvanta::http_torrents {

struct TorrentStatusDto {
  std::string hash;  // 40 lower-case hex digits
  std::string title;
  std::string name;
  std::int64_t torrent_size = 0;
  std::int64_t timestamp = 0;
  std::int64_t stat = 0;
  std::string stat_string;
  std::int64_t loaded_size = 0;
  std::int64_t preloaded_bytes = 0;
  double download_speed = 0;  // not finite: written as null
  double upload_speed = 0;
  std::int64_t total_peers = 0;
  std::int64_t active_peers = 0;
  std::int64_t connected_seeders = 0;
  std::optional<std::uint64_t> active_readers;
  std::vector<TorrentFileStat> file_stats;  // left out when empty
  std::optional<std::string> error;          // left out while the torrent runs
  std::optional<std::string> poster;
  std::optional<std::string> category;
  std::optional<std::string> data;
};

// The cache request's reply.
struct CacheStatusResponse {
  std::string Hash;
  std::int64_t Capacity = 0;
  std::int64_t Filled = 0;
  std::int64_t PiecesCount = 0;
  std::int64_t PiecesLength = 0;
  std::optional<TorrentStatusDto> Torrent;  // null when absent
  std::map<std::string, nlohmann::json> Pieces;
  std::vector<nlohmann::json> Readers;
};

// One viewed mark as stored.
using ViewedItem = corvanta::ViewedItem;

// id, path, length: always all three.
nlohmann::ordered_json to_json(const TorrentFileStat& stat);
nlohmann::ordered_json to_json(const TorrentStatusDto& status);
nlohmann::ordered_json to_json(const CacheStatusResponse& reply);
nlohmann::ordered_json to_json(const ViewedItem& item);

// Compact text with no white space between tokens; invalid UTF-8 in a text
// value becomes U+FFFD instead of failing the reply.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace corvanta::http_torrents

/*
 * Turns the API's reply records into ordered JSON and then into text. Each to_json overload fills
 * an object one key at a time, and because ordered_json keeps insertion order, the order of the
 * statements is the order of the keys in the reply. The cache reply nests a torrent status through
 * the same overload, and json_text is the last step.
 */
#include "http_torrents/status_records.hpp"

#include <cmath>

namespace corvanta::http_torrents {
namespace {

using nlohmann::ordered_json;

// Goes through text because the two JSON types store objects differently; nlohmann::json has
// already sorted its keys, so the copy keeps that sorted order. Replacing invalid UTF-8 keeps dump
// from throwing.
ordered_json to_ordered(const nlohmann::json& v) {
  return ordered_json::parse(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// JSON has no notation for NaN or infinity.
ordered_json number_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

}  // namespace

ordered_json to_json(const TorrentFileStat& stat) {
  ordered_json out = ordered_json::object();
  out["id"] = stat.id;
  out["path"] = stat.path;
  out["length"] = stat.length;
  return out;
}

ordered_json to_json(const TorrentStatusDto& s) {
  ordered_json out = ordered_json::object();
  out["hash"] = s.hash;
  out["title"] = s.title;
  out["name"] = s.name;
  out["torrent_size"] = s.torrent_size;
  out["timestamp"] = s.timestamp;
  out["stat"] = s.stat;
  out["stat_string"] = s.stat_string;
  out["loaded_size"] = s.loaded_size;
  out["preloaded_bytes"] = s.preloaded_bytes;
  out["download_speed"] = number_or_null(s.download_speed);
  out["upload_speed"] = number_or_null(s.upload_speed);
  out["total_peers"] = s.total_peers;
  out["active_peers"] = s.active_peers;
  out["connected_seeders"] = s.connected_seeders;
  // Presence decides, not the value: a count of 0 is still written, as are empty texts in the
  // optional members below.
  if (s.active_readers) out["active_readers"] = *s.active_readers;
  if (!s.file_stats.empty()) {
    ordered_json files = ordered_json::array();
    for (const TorrentFileStat& f : s.file_stats) files.push_back(to_json(f));
    out["file_stats"] = std::move(files);
  }
  if (s.poster) out["poster"] = *s.poster;
  if (s.category) out["category"] = *s.category;
  if (s.data) out["data"] = *s.data;
  if (s.error) out["error"] = *s.error;
  return out;
}

ordered_json to_json(const CacheStatusResponse& r) {
  ordered_json out = ordered_json::object();
  out["Hash"] = r.Hash;
  out["Capacity"] = r.Capacity;
  out["Filled"] = r.Filled;
  out["PiecesCount"] = r.PiecesCount;
  out["PiecesLength"] = r.PiecesLength;
  out["Torrent"] = r.Torrent ? to_json(*r.Torrent) : ordered_json(nullptr);
  ordered_json pieces = ordered_json::object();
  // The map iterates in string order, so a key "10" is written before a key "2".
  for (const auto& [key, value] : r.Pieces) pieces[key] = to_ordered(value);
  out["Pieces"] = std::move(pieces);
  ordered_json readers = ordered_json::array();
  for (const auto& value : r.Readers) readers.push_back(to_ordered(value));
  out["Readers"] = std::move(readers);
  return out;
}

ordered_json to_json(const ViewedItem& item) {
  ordered_json out = ordered_json::object();
  out["hash"] = item.hash;
  out["file_index"] = item.file_index;
  return out;
}

std::string json_text(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace corvanta::http_torrents

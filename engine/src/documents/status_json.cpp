/*
 * Builds the status object of one torrent entry from three sources: the metadata when it is known,
 * the libtorrent status snapshot held in the entry, and the entry's own counters. Identity and
 * state come first, then the counters, then the numbered file list. Counters pass through
 * put_positive, so an absent key means zero or less. entry_json adds its reader count on top of
 * the same object.
 */
#include "documents/status_json.hpp"

#include "documents/file_order.hpp"
#include "documents/render.hpp"

namespace cv::engine {

std::int64_t torrent_payload_size(const lt::torrent_info& info) {
  const lt::file_storage& fs = info.files();
  std::int64_t size = fs.total_size();
  // Only v2 metadata drops pad files here, the same split file_order makes, so the total agrees
  // with the files listed.
  if (fs.v2()) {
    for (const lt::file_index_t i : fs.file_range())
      if (fs.pad_file_at(i)) size -= fs.file_size(i);
  }
  return size;
}

nlohmann::json status_json(const Entry& e, bool added_form) {
  nlohmann::json doc = nlohmann::json::object();
  doc["title"] = e.title;
  doc["timestamp"] = e.added;
  const bool has_meta = e.metadata != nullptr;
  const int stat = has_meta ? 3 : (added_form ? 0 : 1);
  doc["stat"] = stat;
  doc["stat_string"] = stat == 3   ? "Torrent working"
                       : stat == 1 ? "Torrent getting info"
                                   : "Torrent added";
  if (has_meta && !e.metadata->name().empty()) doc["name"] = e.metadata->name();
  if (!e.hash.empty()) doc["hash"] = e.hash;
  if (has_meta) put_positive(doc, "torrent_size", torrent_payload_size(*e.metadata));

  const lt::torrent_status& s = e.status;
  // Rates are whole bytes per second, written as numbers the service reads as floats.
  put_positive(doc, "download_speed", e.download_rate);
  put_positive(doc, "upload_speed", e.upload_rate);
  put_positive(doc, "total_peers", s.list_peers);
  put_positive(doc, "pending_peers", s.connect_candidates);
  put_positive(doc, "active_peers", s.num_peers);
  put_positive(doc, "connected_seeders", s.num_seeds);
  // Connections still being set up: 12 connections with 9 peers give 3, and a difference of zero
  // or less leaves the key out.
  put_positive(doc, "half_open_peers", static_cast<std::int64_t>(s.num_connections) - s.num_peers);
  put_positive(doc, "bytes_written", s.total_upload);
  put_positive(doc, "bytes_written_data", s.total_payload_upload);
  put_positive(doc, "bytes_read", s.total_download);
  put_positive(doc, "bytes_read_data", s.total_payload_download);
  put_positive(doc, "bytes_read_useful_data",
               s.total_payload_download - s.total_redundant_bytes - s.total_failed_bytes);
  put_positive(doc, "pieces_dirtied_good", e.pieces_finished);
  put_positive(doc, "pieces_dirtied_bad", e.hash_failures);
  // A torrent libtorrent stopped says why (its streams end at once).
  if (s.errc) doc["error"] = s.errc.message();

  if (has_meta) {
    const lt::file_storage& fs = e.metadata->files();
    // An order the entry already holds is used as it stands; otherwise it is computed for this
    // call and not stored, as the entry is const.
    const auto order = e.files.empty() ? file_order(*e.metadata) : e.files;
    nlohmann::json stats = nlohmann::json::array();
    std::int64_t id = 1;
    for (const lt::file_index_t index : order) {
      nlohmann::json file = nlohmann::json::object();
      // Ids follow the position in the order, not libtorrent's index, so skipped pad files leave
      // no gaps.
      file["id"] = id++;
      const std::string path = torrent_file_path(fs, index);
      if (!path.empty()) file["path"] = path;
      // An empty file is still listed, but without a "length".
      put_positive(file, "length", fs.file_size(index));
      stats.push_back(std::move(file));
    }
    if (!stats.empty()) doc["file_stats"] = std::move(stats);
  }
  return doc;
}

nlohmann::json entry_json(const Entry& e, bool added_form) {
  nlohmann::json doc = status_json(e, added_form);
  put_positive(doc, "active_readers", e.active_readers.load());
  return doc;
}

}  // namespace cv::engine

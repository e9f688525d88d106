#pragma once
// The torrents table: the library of stored torrents. Every hash argument is
// brought to the canonical 40-hex form; a hash that has none matches nothing
// and cannot be written.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/row_types.hpp"

namespace corvanta {

struct TorrentRecord {
  std::string hash;
  std::string title;
  std::string name;
  std::string link;
  std::string poster;
  std::string category;
  std::string data;
  std::vector<TorrentFileStat> file_stats;
  // Written by upsert only; the reads below never fill it (see load_torrent_blob).
  std::optional<std::vector<std::uint8_t>> torrent_blob;
  std::int64_t torrent_size = 0;
  std::int64_t timestamp = 0;
};

using Bytes = std::vector<std::uint8_t>;

Result<std::optional<TorrentRecord>> get_torrent_record(const Db& db, std::string_view hash);
// Newest timestamp first, then title descending.
Result<std::vector<TorrentRecord>> list_torrent_records(const Db& db);
Status<> delete_torrent_record(const Db& db, std::string_view hash);
// Inserts, or merges into the stored row: an empty name or link, no blob, an
// empty file list or a size of 0 keep what is stored; title, poster,
// category, data and timestamp always take the new values.
Status<> upsert_torrent_record(const Db& db, const TorrentRecord& record);
// Updates an existing row with what the engine knows: name, file list and
// size when given, the .torrent bytes when the row has none. Title, link,
// poster, category, data and timestamp stay as stored. No row, no write.
Status<> update_torrent_engine_facts(const Db& db, const TorrentRecord& facts);
// Bytes only when stored and not empty.
Result<std::optional<Bytes>> load_torrent_blob(const Db& db, std::string_view hash);
// Stores the .torrent bytes only when the row exists and has none yet.
Result<bool> store_torrent_blob_once(const Db& db, std::string_view hash, const Bytes& blob);
// The row exists and lacks its .torrent bytes; false on any failure.
bool torrent_blob_missing(const Db& db, std::string_view hash);

// Fixed sequences run in one blocking closure (each step takes the lock once).
struct RecordWithBlobState {
  std::optional<TorrentRecord> record;
  bool blob_missing = false;
};
Result<RecordWithBlobState> get_record_with_blob_state(const Db& db, std::string_view hash);
// Deletes the row, then (only when that worked) every viewed mark of the hash.
Status<> remove_stored_torrent(const Db& db, std::string_view hash);
// Caches the bytes in info_cache, then (only when that worked) stores them
// once in the torrent row.
Status<> store_torrent_data(const Db& db, std::string_view hash, const Bytes& blob);
// info_cache first, then the torrent row.
Result<std::optional<Bytes>> load_torrent_data(const Db& db, std::string_view hash);

}  // namespace corvanta

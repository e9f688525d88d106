#pragma once
// One small JSON file per torrent the engine has held ("torrents/<hash>.json")
// and libtorrent's DHT state ("dht-state"), both in the engine's data
// directory. Whole-file writes go through a ".tmp" name and a rename.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session_handle.hpp>

#include "config/outcome.hpp"

namespace cv::engine {

struct EngineRecord {
  std::string hash;  // 40 lower-case hex digits
  std::string title;
  std::int64_t added = 0;  // engine seconds; 0 unknown
  std::string magnet;
  std::string torrent;       // bencoded .torrent bytes; may be empty
  std::int64_t dropped = 0;  // engine seconds; 0 while live
};

enum class RecordRead { ok, missing, unreadable, invalid };

// Record files are named only after a checked lower-case 40-hex hash.
bool is_record_hash(std::string_view hash);

class RecordStore {
 public:
  explicit RecordStore(std::string data_dir);

  const std::string& data_dir() const { return data_dir_; }
  std::string records_dir() const;
  // Empty when `hash` is not a record hash.
  std::optional<std::string> record_path(std::string_view hash) const;
  std::string dht_state_path() const;

  // Only a valid record counts.
  std::optional<EngineRecord> load(std::string_view hash) const;
  RecordRead read(std::string_view hash, EngineRecord& out) const;
  // A missing file or a deletion error is ignored.
  void erase(std::string_view hash);

  // Orders writers, deletions and sweeps; reads do not take it.
  std::mutex& mutex() { return mutex_; }

 private:
  std::string data_dir_;
  std::mutex mutex_;
};

// Compact JSON, keys hash, title, added, magnet?, torrent?, dropped?; bad
// UTF-8 replaced; < > & U+2028 U+2029 escaped.
std::string record_json(const EngineRecord& record);
// Invalid unless it parses strictly, has the right types and names `hash`.
RecordRead parse_record_json(std::string_view text, std::string_view hash, EngineRecord& out);

struct SaveResult {
  std::string error;  // empty on success
  std::int32_t code = kCodeOk;
};
SaveResult save_record(RecordStore& store, const EngineRecord& record);

struct SweepResult {
  std::vector<EngineRecord> live;
  std::size_t deleted = 0;
};
inline constexpr std::int64_t kDroppedKeepSecs = 604800;
// Deletes stray ".json.tmp" files, invalid records and records dropped more
// than 7 days before `now`; answers the live ones.
SweepResult sweep_records(RecordStore& store, std::int64_t now);

// Empty when missing or unreadable.
std::string load_dht_state(const RecordStore& store);
// Nothing with the DHT off or without nodes, so an older file stays. Silent.
void save_dht_state(const lt::session_handle& session, RecordStore& store, bool dht);

// Add parameters of a stored torrent: from its .torrent bytes when present,
// else from its magnet link.
struct RecordParams {
  lt::add_torrent_params params;
  std::vector<std::string> trackers;
};
Outcome<RecordParams> record_to_add_params(const EngineRecord& record);

}  // namespace cv::engine

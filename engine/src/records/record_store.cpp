/*
 * Keeps torrent records and the DHT state as files and turns a stored record back into add
 * parameters. A record's path comes from record_path(), which refuses anything but a checked hash,
 * and its content passes through record_json() and parse_record_json(). Saving, erasing and
 * sweeping take the store's mutex, while reading does not. The sweep is what finally removes
 * dropped and invalid records.
 */
#include "records/record_store.hpp"

#include <filesystem>
#include <system_error>

#include <libtorrent/session_params.hpp>

#include "links/link.hpp"
#include "links/torrent_file.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace cv::engine {

namespace fs = std::filesystem;

// The hash becomes a file name, so this check also keeps slashes and dots out of the path.
// Upper-case digits are refused, which leaves one spelling per torrent.
bool is_record_hash(std::string_view hash) {
  if (hash.size() != 40) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

RecordStore::RecordStore(std::string data_dir) : data_dir_(std::move(data_dir)) {}

std::string RecordStore::records_dir() const { return data_dir_ + "/torrents"; }

std::optional<std::string> RecordStore::record_path(std::string_view hash) const {
  if (!is_record_hash(hash)) return std::nullopt;
  return records_dir() + "/" + std::string(hash) + ".json";
}

std::string RecordStore::dht_state_path() const { return data_dir_ + "/dht-state"; }

// Must not lock the mutex: sweep_records() calls this while holding it, and std::mutex cannot be
// locked twice by one thread.
RecordRead RecordStore::read(std::string_view hash, EngineRecord& out) const {
  const auto path = record_path(hash);
  if (!path) return RecordRead::invalid;
  std::string text;
  switch (read_whole_file(*path, text)) {
    case FileRead::missing: return RecordRead::missing;
    case FileRead::unreadable: return RecordRead::unreadable;
    case FileRead::ok: break;
  }
  return parse_record_json(text, hash, out);
}

std::optional<EngineRecord> RecordStore::load(std::string_view hash) const {
  EngineRecord record;
  if (read(hash, record) != RecordRead::ok) return std::nullopt;
  return record;
}

void RecordStore::erase(std::string_view hash) {
  const auto path = record_path(hash);
  if (!path) return;
  std::lock_guard lock(mutex_);
  std::error_code ec;
  // The error_code overload does not throw for a missing file or a failed removal.
  fs::remove(*path, ec);
}

SaveResult save_record(RecordStore& store, const EngineRecord& record) {
  const auto path = store.record_path(record.hash);
  if (!path) return {"saving the record of " + record.hash + " failed", kCodeBadInput};
  // Encoded before the lock is taken, so a large torrent does not hold up other writers.
  const std::string text = record_json(record);
  std::lock_guard lock(store.mutex());
  std::error_code ec;
  fs::create_directories(store.records_dir(), ec);
  if (ec) return {"records dir: " + ec.message(), kCodeInternal};
  if (!atomic_write(*path, text))
    return {"saving the record of " + record.hash + " failed", kCodeInternal};
  return {};
}

SweepResult sweep_records(RecordStore& store, std::int64_t now) {
  SweepResult result;
  std::error_code ec;
  fs::directory_iterator it(store.records_dir(), ec);
  // Without a records directory there is nothing to sweep, and the result stays empty.
  if (ec) return result;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    // Locked per entry, so saves can run between two files. Since save_record() writes under the
    // same mutex, a ".json.tmp" seen here is not one it is still writing.
    std::lock_guard lock(store.mutex());
    auto remove = [&] {
      std::error_code rm;
      if (fs::remove(path, rm)) ++result.deleted;
    };
    if (ends_with(name, ".json.tmp")) {
      remove();
    } else if (ends_with(name, ".json")) {
      const std::string stem = name.substr(0, name.size() - 5);
      EngineRecord record;
      // A stem that is no record hash can only hold an invalid record.
      const RecordRead read = is_record_hash(stem) ? store.read(stem, record) : RecordRead::invalid;
      // Missing and unreadable match neither branch, so a failed read does not cost a record its
      // file.
      if (read == RecordRead::invalid) {
        remove();
      } else if (read == RecordRead::ok) {
        if (record.dropped == 0) result.live.push_back(std::move(record));
        else if (now - record.dropped > kDroppedKeepSecs) remove();
      }
    }
  }
  return result;
}

std::string load_dht_state(const RecordStore& store) {
  std::string bytes;
  if (read_whole_file(store.dht_state_path(), bytes) != FileRead::ok) return {};
  return bytes;
}

void save_dht_state(const lt::session_handle& session, RecordStore& store, bool dht) {
  if (!dht) return;
  std::vector<char> bytes;
  try {
    const lt::session_params state = session.session_state(lt::session_handle::save_dht_state);
    bytes = lt::write_session_params_buf(state, lt::session_handle::save_dht_state);
    // Reads the buffer back to judge what a later start would really load. If it holds no IPv4 or
    // IPv6 nodes, the file on disk is left as it is.
    const lt::session_params check = lt::read_session_params(
        lt::span<char const>(bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())),
        lt::session_handle::save_dht_state);
    if (check.dht_state.nodes.empty() && check.dht_state.nodes6.empty()) return;
  } catch (...) {
    // Whatever libtorrent throws while saving or checking the state ends here, before the file is
    // touched.
    return;
  }
  // Taken only now, so the session calls above do not run under the mutex.
  std::lock_guard lock(store.mutex());
  std::error_code ec;
  fs::create_directories(store.data_dir(), ec);
  if (ec) return;
  atomic_write(store.dht_state_path(), std::string_view(bytes.data(), bytes.size()));
}

// Stored torrent bytes take precedence, and the magnet then only adds its peers. If those bytes do
// not load, the call fails; it does not fall back to the magnet.
Outcome<RecordParams> record_to_add_params(const EngineRecord& record) {
  using Result = Outcome<RecordParams>;
  RecordParams out;
  if (!record.torrent.empty()) {
    auto info = load_torrent_bytes(record.torrent);
    if (!info.ok()) return Result::failure(info.code, info.error);
    // Trackers and hashes are read before info.value is moved into the parameters, which leaves it
    // empty.
    out.trackers = torrent_trackers(*info.value);
    out.params.info_hashes = info.value->info_hashes();
    out.params.ti = std::move(info.value);
    out.params.peers = magnet_peers(record.magnet);
    return Result::success(std::move(out));
  }
  auto parsed = link_to_add_params(record.magnet);
  if (!parsed.ok()) return Result::failure(parsed.code, parsed.error);
  // Read before the move below for the same reason.
  out.trackers = params_trackers(parsed.value);
  out.params = std::move(parsed.value);
  return Result::success(std::move(out));
}

}  // namespace cv::engine

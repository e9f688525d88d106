#pragma once
// The engine's JSON documents as the service sees them: the records it reads
// back from the engine and the ones it writes for the engine. Readers take
// the text already copied out of the engine (empty when the engine gave a
// null pointer).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ffi/ffi_error.hpp"
#include "lib/result.hpp"
#include "lib/torrent_types.hpp"

namespace corvanta {

struct EngineTorrentStatus {
  std::string hash;
  std::string title;
  std::string name;
  std::int64_t stat = 0;
  std::string stat_string;
  std::int64_t timestamp = 0;
  std::int64_t torrent_size = 0;
  std::int64_t loaded_size = 0;
  std::int64_t preloaded_bytes = 0;
  double download_speed = 0;
  double upload_speed = 0;
  std::int64_t total_peers = 0;
  std::int64_t pending_peers = 0;
  std::int64_t active_peers = 0;
  std::int64_t connected_seeders = 0;
  std::int64_t half_open_peers = 0;
  std::int64_t bytes_written = 0;
  std::int64_t bytes_written_data = 0;
  std::int64_t bytes_read = 0;
  std::int64_t bytes_read_data = 0;
  std::int64_t bytes_read_useful_data = 0;
  std::int64_t pieces_dirtied_good = 0;
  std::int64_t pieces_dirtied_bad = 0;
  std::uint64_t active_readers = 0;
  std::string error;  // why libtorrent stopped the torrent; empty while it runs
  std::vector<TorrentFileStat> file_stats;

  bool operator==(const EngineTorrentStatus&) const = default;
};

struct EngineHealth {
  bool ok = false;
  std::uint64_t torrents = 0;
  std::uint64_t readers = 0;
  std::uint64_t down_bytes_per_sec = 0;
  std::uint64_t up_bytes_per_sec = 0;
  std::uint64_t payload_bytes = 0;

  bool operator==(const EngineHealth&) const = default;
};

// The start configuration; a key is written only when set.
struct EngineConfig {
  std::optional<std::string> data;
  std::optional<std::string> trackers_file;
  std::optional<std::uint64_t> mem_total_mb;
  std::optional<std::uint64_t> mem_per_torrent_mb;
  std::optional<std::uint64_t> readahead_mb;
  std::optional<std::string> peer_listen;
  std::optional<std::uint16_t> peer_port;
  std::optional<bool> dht;
  std::optional<bool> utp;
  std::optional<bool> utp_fallback;
  std::optional<std::int64_t> upload_kbit;
  std::optional<std::int64_t> download_kbit;
  std::optional<std::int64_t> connections;
  std::optional<std::int64_t> conns_per_torrent;
  std::optional<std::int64_t> dials_per_sec;
  std::optional<std::int64_t> tick_ms;
  std::optional<std::uint64_t> deadline_mb;
  std::optional<std::int64_t> idle_min;
  std::optional<bool> enable_upnp;
  std::optional<bool> enable_natpmp;
  std::optional<bool> soft_keep_head;
  std::optional<bool> restore_records;
};

// Live limits for a running engine; a key is written only when set.
struct EngineLimitsPatch {
  std::optional<std::uint64_t> mem_total_mb;
  std::optional<std::uint64_t> mem_per_torrent_mb;
  std::optional<std::uint64_t> readahead_mb;
  std::optional<std::int64_t> upload_kbit;
  std::optional<std::int64_t> download_kbit;
  std::optional<std::int64_t> connections;
  std::optional<std::int64_t> conns_per_torrent;
  std::optional<std::int64_t> idle_min;
};

// Kind 5 "FFI returned null JSON string" without a text; kind 5 "invalid FFI
// JSON: ..." when the text is not the expected record. Missing keys read as
// 0, false or empty; a repeated key or a value of the wrong type fails.
Result<EngineTorrentStatus, FfiError> parse_engine_torrent(const std::optional<std::string>& text);
Result<std::vector<EngineTorrentStatus>, FfiError> parse_engine_list(
    const std::optional<std::string>& text);
Result<EngineHealth, FfiError> parse_engine_health(const std::optional<std::string>& text);
// "ip" and "port" are required in every entry.
Result<std::vector<PeerEndpoint>, FfiError> parse_engine_peers(
    const std::optional<std::string>& text);

// Compact, keys in the declared order, unset members left out.
std::string serialize_engine_config(const EngineConfig& config);
std::string serialize_limits_patch(const EngineLimitsPatch& patch);
// {"id","path","length"}, always all three.
std::string serialize_file_stats(const std::vector<TorrentFileStat>& files);
std::string serialize_peers(const std::vector<PeerEndpoint>& peers);

}  // namespace corvanta

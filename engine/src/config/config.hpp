#pragma once
// The engine's frozen configuration: defaults, then ENGINE_* variables, then
// the service's config_json; sizes not given are derived from the total.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/outcome.hpp"

namespace cv::engine {

inline constexpr std::int64_t kMiB = 1048576;
inline constexpr std::int64_t kKiB = 1024;

// Every *_mb field holds bytes; recv_buf_kb and send_buf_kb hold bytes too.
struct Config {
  std::string data = "/data";
  std::string peer_listen = "0.0.0.0";
  std::int32_t peer_port = 6882;
  std::int64_t readahead_mb = 64 * kMiB;
  std::int64_t tail_mb = 8 * kMiB;
  std::int64_t head_keep_mb = 32 * kMiB;
  std::int64_t mem_per_torrent_mb = 256 * kMiB;
  std::int64_t mem_total_mb = 8192 * kMiB;
  std::int32_t idle_min = 30;
  std::int32_t upload_kbit = 5000;
  std::int32_t download_kbit = 0;  // 0: unlimited
  std::int32_t conns_per_torrent = 100;
  std::int32_t dials_per_sec = 50;
  std::string trackers_file = "/data/trackers.txt";
  std::int64_t deadline_mb = 16 * kMiB;
  std::int32_t tick_ms = 0;  // 0: leave libtorrent's own tick
  std::int32_t hash_threads = 2;
  std::int32_t connections = 4000;
  bool utp = false;
  bool utp_fallback = true;
  bool dht = true;
  bool enable_upnp = false;
  bool enable_natpmp = false;
  bool soft_keep_head = true;
  std::int32_t recv_buf_kb = 4 * static_cast<std::int32_t>(kMiB);
  std::int32_t send_buf_kb = static_cast<std::int32_t>(kMiB);
};

using ConfigPtr = std::shared_ptr<const Config>;

// Which sizes were given explicitly, so derivation leaves them alone.
struct ExplicitSizes {
  bool head_keep = false;
  bool tail = false;
  bool readahead = false;
  bool per_torrent = false;
  bool recv_buf = false;
  bool send_buf = false;
};

// Defaults overlaid with the environment, then derived sizes. Code 1 with a
// message naming the variable on failure.
Outcome<Config> config_from_env();

// Applies a parsed config_json document, then derives sizes again. False with
// `error` set at the first bad key.
bool parse_engine_config(const nlohmann::json& doc, Config& config, std::string& error);

void derive_memory_sizes(Config& config, const ExplicitSizes& given);

// Absent key: true, `out` untouched. Present: true only for a JSON integer in
// [minimum, maximum].
bool json_int_in_range(const nlohmann::json& object, const char* key, std::int64_t minimum,
                       std::int64_t maximum, std::int64_t& out);

}  // namespace cv::engine

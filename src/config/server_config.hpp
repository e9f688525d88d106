#pragma once
// The start-up configuration, read once from the environment. The first bad
// value stops start-up with a message naming the variable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ip_text.hpp"
#include "lib/result.hpp"

namespace corvanta {

enum class StorageMode { memory };

struct ServerConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8090;
  std::filesystem::path data_dir;
  std::filesystem::path db_path;
  StorageMode storage_mode = StorageMode::memory;
  std::uint64_t mem_total_mb = 512;
  std::uint16_t peer_port = 6882;
  std::uint64_t tick_ms = 100;
  std::uint64_t dials_per_sec = 100;
  std::uint64_t deadline_mb = 16;
  std::optional<std::filesystem::path> ffmpeg_dir;
  std::vector<std::string> allowed_hosts;
  bool trust_proxy = false;
  // Proxies beside loopback whose forwarded client addresses count, when
  // TRUST_PROXY names addresses instead of a switch word.
  std::vector<IpAddress> trusted_proxies;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  // Absent when the coordinator is switched off.
  std::optional<std::string> coordinator_url;
  std::string direct_domain;  // never empty
  std::optional<IpAddress> public_ip;
  std::vector<std::string> beacon_urls;
  std::optional<std::string> user;
  std::optional<std::string> pass;  // secret: never log
  std::optional<std::string> pair_url;
  std::optional<std::string> indexer_url;
  std::optional<std::string> indexer_key;  // secret: never log
};

// Raw value of an environment variable; empty optional when unset or when the
// value is not valid text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Everything the configuration reads from the machine, replaceable in tests.
struct ConfigSources {
  EnvLookup env;
  std::function<std::optional<std::uint64_t>()> physical_memory_bytes;
  std::function<std::optional<std::filesystem::path>()> executable_dir;
  // The per-user application data folder (LOCALAPPDATA; its stand-in elsewhere).
  std::function<std::optional<std::filesystem::path>()> per_user_data_folder;
  std::function<std::optional<std::filesystem::path>()> current_dir;
};

// The sources of this process: its environment, memory and executable.
ConfigSources process_config_sources();

// Reads the configuration; the error text names the failing variable.
Result<ServerConfig, std::string> load_server_config(const ConfigSources& sources);
Result<ServerConfig, std::string> load_server_config();

// Data directory when neither DATA_DIR nor CORVANTA_DATA_DIR is set.
std::filesystem::path default_data_dir(const ConfigSources& sources);

// Default mem_total_mb for a machine with `physical_bytes` of memory.
std::uint64_t default_mem_total_mb(std::optional<std::uint64_t> physical_bytes);

// The built-in direct-TLS coordinator base URL and direct domain.
inline constexpr std::string_view kDefaultCoordinatorUrl = "https://coordinator.corvanta.app";
inline constexpr std::string_view kDefaultDirectDomain = "direct.corvanta.app";

}  // namespace corvanta

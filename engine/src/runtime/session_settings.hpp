#pragma once
// The session settings the engine runs with, one row each with the reason it
// is set, logged at start (debug) and applied to a settings_pack.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <libtorrent/settings_pack.hpp>

#include "config/config.hpp"
#include "config/limits_patch.hpp"

namespace cv::engine {

struct SettingRow {
  const char* name;
  int key;  // libtorrent settings_pack key
  std::variant<std::int64_t, bool, std::string> value;
  const char* comment;
};

// Reads ENGINE_MIN_RECONNECT_S, ENGINE_DEBUG, ENGINE_TRACE, ENGINE_TICK_MS and
// ENGINE_REQUEST_QUEUE_S from the environment.
std::vector<SettingRow> session_setting_rows(const Config& config);
lt::settings_pack settings_pack_of(const std::vector<SettingRow>& rows);
void log_setting_rows(const std::vector<SettingRow>& rows);

// Comma-separated listen addresses, each given `port` unless it has one.
std::string listen_interfaces(const std::string& peer_listen, std::int32_t port);

// kbit/s to libtorrent's bytes per second (64-bit product, clamped).
std::int32_t rate_of_kbit(std::int64_t kbit);

// The live limits patch as session settings. An upload limit of 1 byte/s
// (what "0 kbit/s" maps to) would also throttle the engine's own requests, so
// "no upload" becomes no unchoke slots with the rate left unlimited.
lt::settings_pack session_limits_pack(const SessionLimits& limits);

}  // namespace cv::engine

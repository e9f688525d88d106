#pragma once
// The limits patch of a running engine: a few live limits changed without
// touching the frozen Config. The targets are the live holders (evictor,
// disk budget, session, registry); the runtime wires them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "config/outcome.hpp"

namespace cv::engine {

struct MemoryLimits {
  std::int64_t total = 0;        // bytes
  std::int64_t per_torrent = 0;  // bytes
  std::int64_t readahead = 0;    // bytes
};

// Session settings in libtorrent's units (bytes per second, 0 unlimited).
struct SessionLimits {
  std::optional<std::int32_t> connections_limit;
  std::optional<std::int32_t> upload_rate_limit;
  std::optional<std::int32_t> download_rate_limit;
};

struct LimitsTargets {
  std::function<MemoryLimits()> current_memory;
  std::function<void(const MemoryLimits&)> set_memory;
  // (per-torrent cap, read-ahead, process budget), all bytes.
  std::function<void(std::int64_t, std::int64_t, std::int64_t)> set_disk_budget;
  std::function<void(const SessionLimits&)> apply_session;
  std::function<void(std::int32_t)> set_idle_min;
  std::function<void(std::int32_t)> set_conns_per_torrent;
};

// Code 200 on success; code 1 with the message of the first bad key. An
// "idle_min" read before a bad key stays applied.
Outcome<bool> apply_limits_patch(std::string_view text, const LimitsTargets& targets);

// The process-wide payload budget for a total memory size T: T, and above it
// what writes in flight may hold (pieces begun, verified ones the evictor has
// not freed yet), T/6 but at least kLeastInFlight; T itself when T <= 0 (no
// limit). Under a mixed load at a total of 96 MiB the pieces begun held at
// most 16 MiB and the payload went at most 26 MiB past the total (blocks of
// pieces begun are let through); libtorrent's receive buffers held 5 MiB.
inline constexpr std::int64_t kLeastInFlight = 16 * 1048576LL;
std::int64_t process_budget_for(std::int64_t total);

}  // namespace cv::engine

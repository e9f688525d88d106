#pragma once
// The engine limits that follow from the owner's settings: once for the
// start configuration and again as a patch whenever the settings change.
#include <cstdint>

#include "config/memory_budget.hpp"
#include "config/server_config.hpp"
#include "db/settings.hpp"
#include "ffi/engine_documents.hpp"

namespace corvanta::http_torrents {

struct EngineLimits {
  std::uint64_t mem_per_torrent_mb = 0;
  std::uint64_t readahead_mb = 0;
  std::uint64_t upload_kbit = 0;
  std::uint64_t download_kbit = 0;
  std::uint64_t connections = 0;
  std::uint64_t conns_per_torrent = 0;
  std::uint64_t idle_min = 0;
  bool operator==(const EngineLimits&) const = default;
};

// The engine's payload total for the owner's memory budget: the payload's
// part of config/memory_budget's split, so that the process as a whole holds
// about the budget.
std::uint64_t engine_payload_total_mb(std::uint64_t budget_mb);

// Never fails; memory is the only storage mode. The per-torrent memory is
// capped at the payload total.
EngineLimits engine_limits_at_start(std::uint64_t mem_total_mb, const CorvantaSettings& settings);

// The same rules as a patch for the running engine.
EngineLimitsPatch engine_limits_patch(const ServerConfig& config, const CorvantaSettings& settings);

}  // namespace corvanta::http_torrents

#pragma once
// Probe cache reads and writes through the handler state; the database is
// asked only on a memory miss, and a row read from it stays in memory.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "app_state/probe_record.hpp"

namespace corvanta::decoder {

std::optional<MediaProbeResult> probe_cache_get(const AppState& state, const std::string& key);
// Memory only; the table is written by the probe task.
void probe_cache_put(const AppState& state, const std::string& key, MediaProbeResult result);

// Memory, then the probes table; every failure is a miss.
boost::asio::awaitable<std::optional<MediaProbeResult>> lookup_cached_probe(
    SharedAppState state, std::string hash, std::uint32_t file_index);

}  // namespace corvanta::decoder

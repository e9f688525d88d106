/*
 * Finds a stored probe by chaining probe_cache_get, a blocking table read, probe_from_json and
 * probe_cache_put; a table step that yields nothing ends the chain as a miss.
 */
#include "decoder/probe/probe_lookup.hpp"

#include "db/blocking.hpp"
#include "db/media_rows.hpp"
#include "decoder/probe/probe_json.hpp"

namespace corvanta::decoder {

std::optional<MediaProbeResult> probe_cache_get(const AppState& state, const std::string& key) {
  // Without a cache object each read misses and each put does nothing.
  if (!state.probe_cache) return std::nullopt;
  return state.probe_cache->get(key);
}

void probe_cache_put(const AppState& state, const std::string& key, MediaProbeResult result) {
  if (state.probe_cache) state.probe_cache->put(key, std::move(result));
}

boost::asio::awaitable<std::optional<MediaProbeResult>> lookup_cached_probe(
    SharedAppState state, std::string hash, std::uint32_t file_index) {
  const std::string key = probe_cache_key(hash, file_index);
  if (auto hit = probe_cache_get(*state, key)) co_return hit;
  auto load = [key](Db& db) { return load_probe(db, key); };
  // Starts as an error because the real value is only assigned inside the try block.
  Result<std::optional<std::string>> stored = err(std::string());
  try {
    stored = co_await run_blocking(state->db, std::move(load));
  } catch (...) {
    co_return std::nullopt;
  }
  if (!stored || !*stored) co_return std::nullopt;
  auto record = probe_from_json(**stored);
  // An unreadable row is not put in memory, so a later lookup reads the table again.
  if (!record) co_return std::nullopt;
  probe_cache_put(*state, key, *record);
  co_return record;
}

}  // namespace corvanta::decoder

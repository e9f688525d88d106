/*
 * Keeps finished probe results in a bounded map that locks itself, and remembers failed runs for a
 * short time in the map inside InflightProbes. The two failure functions take no lock, so their
 * caller holds InflightProbes::mu around them. Both maps are looked up by the same kind of string
 * key, which probe_cache_key builds.
 */
#include "app_state/probe_cache.hpp"

#include <algorithm>

#include "lib/white_space.hpp"

namespace corvanta::decoder {

std::optional<MediaProbeResult> ProbeCache::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void ProbeCache::put(const std::string& key, MediaProbeResult result) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  // A known key is replaced before the size check, so refreshing a record in a full cache evicts
  // nothing.
  if (it != map_.end()) {
    it->second = std::move(result);
    return;
  }
  // Any victim will do: the table behind keeps the evicted record.
  if (map_.size() >= kProbeCacheMax) map_.erase(map_.begin());
  map_.emplace(key, std::move(result));
}

std::size_t ProbeCache::size() const {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::optional<ApiError> remembered_probe_failure(InflightProbes& probes, const std::string& key) {
  auto it = probes.failed.find(key);
  if (it == probes.failed.end()) return std::nullopt;
  // A failure ends exactly at `until`, and the lookup that finds it due also erases it, so the
  // next request may probe again.
  if (std::chrono::steady_clock::now() >= it->second.until) {
    probes.failed.erase(it);
    return std::nullopt;
  }
  return it->second.error;
}

void remember_probe_failure(InflightProbes& probes, const std::string& key, ApiError error) {
  const auto now = std::chrono::steady_clock::now();
  // Overwriting a known key does not grow the map, so room is made for a new key only.
  if (!probes.failed.contains(key) && probes.failed.size() >= kProbeCacheMax) {
    std::erase_if(probes.failed, [now](const auto& entry) { return now >= entry.second.until; });
    while (probes.failed.size() >= kProbeCacheMax) {
      auto soonest = std::min_element(probes.failed.begin(), probes.failed.end(), [](const auto& a, const auto& b) {
        return a.second.until < b.second.until;
      });
      probes.failed.erase(soonest);
    }
  }
  probes.failed[key] = RememberedProbeFailure{std::move(error), now + kProbeFailureMemory};
}

std::string probe_cache_key(std::string_view hash, std::uint32_t file_index) {
  // Lower-casing lets both spellings of a hash share one record: "ABCD" with file 2 gives
  // "abcd:2".
  return ascii_lower(hash) + ":" + std::to_string(file_index);
}

}  // namespace corvanta::decoder

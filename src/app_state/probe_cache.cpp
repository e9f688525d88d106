#include "app_state/probe_cache.hpp"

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

std::string probe_cache_key(std::string_view hash, std::uint32_t file_index) {
  return ascii_lower(hash) + ":" + std::to_string(file_index);
}

}  // namespace corvanta::decoder

/*
 * A mutex-guarded map of shared plans; find copies the pointer out, so a plan in use outlives its
 * removal from the map.
 */
#include "keyframes/plan_cache.hpp"

namespace corvanta::media {

SharedPlan PlanCache::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = plans_.find(key);
  return it == plans_.end() ? nullptr : it->second;
}

void PlanCache::insert(const std::string& key, SharedPlan plan) {
  std::lock_guard lock(mu_);
  auto it = plans_.find(key);
  if (it != plans_.end()) {
    it->second = std::move(plan);
    return;
  }
  // Reached for new keys only; begin() of an unordered map is no particular entry.
  if (plans_.size() >= kCapacity) plans_.erase(plans_.begin());
  plans_.emplace(key, std::move(plan));
}

std::size_t PlanCache::size() const {
  std::lock_guard lock(mu_);
  return plans_.size();
}

}  // namespace corvanta::media

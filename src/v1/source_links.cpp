/*
 * Remembers a link for each info-hash, up to a fixed number. The map answers lookups and the queue
 * keeps the age order; both hold the same keys, once each, and change together under the mutex.
 */
#include "v1/source_links.hpp"

#include <algorithm>

#include "lib/white_space.hpp"

namespace corvanta::v1 {

void SourceLinkCache::remember(std::string_view hash, std::string_view link) {
  const std::string_view trimmed = trim_white_space(link);
  if (trimmed.empty()) return;
  std::string key = ascii_lower(hash);
  std::lock_guard lock(mu_);
  if (links_.contains(key)) {
    // Removed before the key is appended again, as a duplicate would make a later eviction drop a
    // fresh entry.
    order_.erase(std::find(order_.begin(), order_.end(), key));
  } else if (links_.size() >= kSourceLinkCapacity && !order_.empty()) {
    links_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  // The key is moved from here, so the queue must have its copy first.
  links_[std::move(key)] = std::string(trimmed);
}

std::optional<std::string> SourceLinkCache::lookup(std::string_view hash) const {
  const std::string key = ascii_lower(hash);
  std::lock_guard lock(mu_);
  auto it = links_.find(key);
  if (it == links_.end()) return std::nullopt;
  return it->second;
}

std::size_t SourceLinkCache::size() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

}  // namespace corvanta::v1

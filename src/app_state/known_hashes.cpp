/*
 * Keeps a bounded set of info-hashes in two containers that must hold the same hashes: the set
 * answers lookups, the deque remembers age. The link methods turn their text into a hash before
 * they take the mutex, so the lock covers the set operation alone.
 */
#include "app_state/known_hashes.hpp"

#include <algorithm>

#include "auth/infohash.hpp"

namespace corvanta {

void KnownHashes::insert(const std::string& hash) {
  // A failed insert means the hash is known: it moves to the back, and the size stays as it was.
  if (!members_.insert(hash).second) {
    order_.erase(std::remove(order_.begin(), order_.end(), hash), order_.end());
    order_.push_back(hash);
    return;
  }
  order_.push_back(hash);
  // The 4097th hash pushes out the front one, from both containers.
  while (order_.size() > kKnownHashesMax) {
    members_.erase(order_.front());
    order_.pop_front();
  }
}

void KnownHashes::remove(const std::string& hash) {
  if (members_.erase(hash) == 0) return;
  order_.erase(std::remove(order_.begin(), order_.end(), hash), order_.end());
}

void SharedKnownHashes::insert_link(std::string_view link_or_hash) {
  auto hash = auth::link_to_infohash(link_or_hash);
  if (!hash) return;
  std::lock_guard lock(mu_);
  set_.insert(*hash);
}

void SharedKnownHashes::remove_link(std::string_view link_or_hash) {
  auto hash = auth::link_to_infohash(link_or_hash);
  if (!hash) return;
  std::lock_guard lock(mu_);
  set_.remove(*hash);
}

bool SharedKnownHashes::contains_link(std::string_view link_or_hash) const {
  auto hash = auth::link_to_infohash(link_or_hash);
  if (!hash) return false;
  std::lock_guard lock(mu_);
  return set_.contains(*hash);
}

std::size_t SharedKnownHashes::size() const {
  std::lock_guard lock(mu_);
  return set_.size();
}

}  // namespace corvanta

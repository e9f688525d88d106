/*
 * Keeps a bounded list of peer endpoints, oldest first, together with the times of the last
 * refresh turn and the last failed dial. One mutex guards all of it, and queries return copies, so
 * callers hold no reference into the list.
 */
#include "peers/known_peers.hpp"

#include <algorithm>

namespace cv::engine {

void KnownPeers::remember(const lt::tcp::endpoint& remote, const lt::tcp::endpoint& dialable) {
  // Port 0 or an unspecified address cannot be dialled.
  if (dialable.port() == 0 || dialable.address().is_unspecified()) return;
  std::lock_guard lock(mutex_);
  // A match on either side replaces the old entry, so a peer returning from a new source port is
  // held once and moves to the newest end.
  std::erase_if(entries_, [&](const auto& e) { return e.first == remote || e.second == dialable; });
  entries_.emplace_back(remote, dialable);
  if (entries_.size() > kMax)
    entries_.erase(entries_.begin(), entries_.end() - static_cast<std::ptrdiff_t>(kMax));
}

std::vector<lt::tcp::endpoint> KnownPeers::dialable() const {
  std::lock_guard lock(mutex_);
  std::vector<lt::tcp::endpoint> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.second);
  return out;
}

std::optional<lt::tcp::endpoint> KnownPeers::dialable_of(const lt::tcp::endpoint& remote) const {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const auto& e) { return e.first == remote; });
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool KnownPeers::take_refresh_turn(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::duration gap) {
  std::lock_guard lock(mutex_);
  // Test and update share one lock, so of several threads asking at once only one gets the turn.
  if (turned_ && now - last_turn_ < gap) return false;
  turned_ = true;
  last_turn_ = now;
  return true;
}

bool KnownPeers::refresh_due(std::chrono::steady_clock::time_point now,
                             std::chrono::steady_clock::duration gap) const {
  std::lock_guard lock(mutex_);
  return !turned_ || now - last_turn_ >= gap;
}

void KnownPeers::note_failed_dial(const lt::tcp::endpoint& dialled, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  // entries_ is searched by the dialable side, since that is the address dialled.
  if (std::none_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second == dialled; })) return;
  dial_failed_ = true;
  last_failed_dial_ = now;
}

bool KnownPeers::dial_failed_within(std::chrono::steady_clock::time_point now,
                                    std::chrono::steady_clock::duration within) const {
  std::lock_guard lock(mutex_);
  // The flag keeps the default time point from counting as a failure.
  return dial_failed_ && now - last_failed_dial_ < within;
}

}  // namespace cv::engine

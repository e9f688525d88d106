/*
 * Measures how long the reads of a run have gone without one ending, and finds that measure again
 * by a random token. A Reading counts itself in and out of its ReadWatch, and stalled_for turns
 * the count and one time point into a duration. The Entry returned by add owns the token's place
 * in the map.
 */
#include "app_state/probe_reads.hpp"

#include <array>
#include <cstdint>

#include "lib/hex.hpp"
#include "platform/platform.hpp"

namespace corvanta::decoder {

ReadWatch::Reading::Reading(std::shared_ptr<ReadWatch> watch) : watch_(std::move(watch)) {
  if (watch_) watch_->started();
}

ReadWatch::Reading::~Reading() {
  if (watch_) watch_->ended();
}

void ReadWatch::started() {
  std::lock_guard lock(mu_);
  // A second read that joins a waiting one leaves the clock alone, or overlapping reads would hide
  // a stall.
  if (reading_++ == 0) since_ = Clock::now();
}

void ReadWatch::ended() {
  std::lock_guard lock(mu_);
  if (reading_ > 0) --reading_;
  // Any end restarts the clock for the reads still waiting: with reads begun at 0 s and 1 s and
  // one ending at 5 s, the stall at 7 s is 2 s.
  since_ = Clock::now();
}

ReadWatch::Clock::duration ReadWatch::stalled_for(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  // `now` is taken before this lock, so a read may have moved since_ past it; that counts as no
  // stall.
  if (reading_ == 0 || now < since_) return Clock::duration::zero();
  return now - since_;
}

ProbeReads::Entry::~Entry() {
  // A moved-from Entry holds no registry. It must return before locking, because add destroys one
  // while it still holds mu_.
  if (!reads_) return;
  std::lock_guard lock(reads_->mu_);
  reads_->watches_.erase(token_);
}

std::optional<ProbeReads::Entry> ProbeReads::add(std::shared_ptr<ReadWatch> watch) {
  std::array<std::uint8_t, 16> bytes{};
  if (!platform::os_random(bytes)) return std::nullopt;
  std::string token = hex_lower(bytes);
  std::lock_guard lock(mu_);
  if (!watches_.emplace(token, std::move(watch)).second) return std::nullopt;
  return Entry(shared_from_this(), std::move(token));
}

std::shared_ptr<ReadWatch> ProbeReads::find(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = watches_.find(token);
  return it == watches_.end() ? nullptr : it->second;
}

}  // namespace corvanta::decoder

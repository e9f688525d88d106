/*
 * Counts pairing requests per client key and paces polls per device code, all in memory. A request
 * passes through the shared lock into the limiter, and its count there decides between letting it
 * through and a wait in seconds. Poll pacing is separate state under its own lock: a code has to
 * be issued before its polls are paced, and expiry or forgetting drops it. When a table is full,
 * expired entries go first and live ones are evicted only if that frees too little room.
 */
#include "v1/pairing_limits.hpp"

#include <algorithm>
#include <limits>

namespace corvanta::v1 {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

}  // namespace

RequestLimiter::RequestLimiter(std::int64_t window_ms, std::size_t capacity)
    : window_ms_(window_ms > 0 ? window_ms : 3600000), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t RequestLimiter::hit(const std::string& key, std::int64_t now) {
  if (auto it = entries_.find(key); it != entries_.end()) {
    // The window end stays put, so even a key that keeps asking gets a fresh count once it passes.
    if (it->second.window_end_ms > now) return ++it->second.count;
    entries_.erase(it);
  }
  // From 1000 entries on, the full sweep runs at most once in 10 s; a table at capacity is swept
  // regardless.
  if ((entries_.size() >= 1000 && now - last_purge_ms_ > 9999) || entries_.size() >= capacity_) {
    last_purge_ms_ = now;
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.window_end_ms <= now; });
  }
  // The queue may still name keys that were swept; erasing those does nothing, so the loop goes on
  // until an entry really leaves.
  while (entries_.size() >= capacity_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  // Sweeps leave their keys in the queue, so it is trimmed here to keep its length bounded.
  if (order_.size() > 2 * capacity_) {
    std::erase_if(order_, [this](const std::string& k) { return !entries_.contains(k); });
  }
  entries_[key] = Entry{1, saturating_add(now, window_ms_)};
  order_.push_back(key);
  return 1;
}

RequestLimiter new_request_limiter(std::int64_t window_ms) {
  return RequestLimiter(window_ms, kLimiterCapacity);
}

std::int64_t RequestLimiter::window_end(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : it->second.window_end_ms;
}

bool check_device_rate(SharedRequestLimiter& shared, const std::string& key, std::int64_t now_ms) {
  return !device_rate_refusal(shared, key, now_ms);
}

std::optional<std::uint64_t> device_rate_refusal(SharedRequestLimiter& shared, const std::string& key,
                                                 std::int64_t now_ms) {
  std::lock_guard lock(shared.mu);
  // The 40th request of a window passes and the 41st is refused. The lock is still held below, so
  // the window end read there belongs to the entry just counted.
  if (shared.limiter.hit(key, now_ms) <= kPairingRequestsPerWindow) return std::nullopt;
  const std::int64_t left_ms = std::max<std::int64_t>(shared.limiter.window_end(key) - now_ms, 0);
  // Rounds up, so a client that waits this long is not early: 1500 ms left gives 2 s, and 0 ms
  // gives 1 s.
  return static_cast<std::uint64_t>(std::max<std::int64_t>((left_ms + 999) / 1000, 1));
}

void PollPacing::issue(const std::string& code_hash, std::int64_t expires_at, std::int64_t now) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at <= now; });
  }
  while (entries_.size() >= capacity_) {
    // The code closest to its end goes first.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    entries_.erase(oldest);
  }
  entries_[code_hash] = Entry{expires_at, std::nullopt, kPollIntervalSecs};
}

PollPacing::Outcome PollPacing::poll(const std::string& code_hash, std::int64_t now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(code_hash);
  if (it == entries_.end()) return {};
  Entry& e = it->second;
  if (e.expires_at <= now) {
    entries_.erase(it);
    return {};
  }
  Outcome out{Verdict::on_time, e.interval_secs};
  // With the starting interval of 3 s a poll is due after 2500 ms. One after 2400 ms raises the
  // interval to 8 s, so the next is due after 7500 ms.
  const std::int64_t due = static_cast<std::int64_t>(e.interval_secs) * 1000 - kPollSlackMs;
  if (e.last_poll_ms && now - *e.last_poll_ms < due) {
    e.interval_secs = std::min(e.interval_secs + kSlowDownStepSecs, kPollIntervalMaxSecs);
    out = {Verdict::slow_down, e.interval_secs};
  }
  // Early polls move this mark too, so the wait is measured from the latest poll, not from the
  // last one that was on time.
  e.last_poll_ms = now;
  return out;
}

void PollPacing::forget(const std::string& code_hash) {
  std::lock_guard lock(mu_);
  entries_.erase(code_hash);
}

std::size_t PollPacing::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvanta::v1

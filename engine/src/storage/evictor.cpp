#include "storage/evictor.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "peers/peer_refresh.hpp"
#include "storage/mem_globals.hpp"
#include "storage/piece_pool.hpp"
#include "storage/unhave.hpp"

namespace cv::engine {
namespace {

// Writes held back this long are resumed anyway, so the budget always makes
// progress (the registry drops torrents meanwhile).
constexpr auto kLongestHold = std::chrono::seconds(2);

struct GlobalCandidate {
  bool evict_last;
  std::uint64_t last_use;
  std::size_t target;
  int index;
  int length;
};

}  // namespace

Evictor::Evictor(std::int64_t per_torrent_cap, std::int64_t total, StopFlag stop)
    : per_torrent_cap_(per_torrent_cap), total_(total), stop_(std::move(stop)) {}

Evictor::Evictor(const Config& config, StopFlag stop)
    : Evictor(config.mem_per_torrent_mb, config.mem_total_mb, std::move(stop)) {}

void Evictor::set_limits(std::int64_t per_torrent_cap, std::int64_t total) {
  per_torrent_cap_.store(per_torrent_cap);
  total_.store(total);
}

void Evictor::after_evict(const EvictTarget& target, const std::vector<int>& evicted) {
  if (evicted.empty()) return;
  evicted_.fetch_add(static_cast<std::uint32_t>(evicted.size()));
  if (stop_ && stop_->load()) return;
  // Peers hear at once that these pieces are gone (the peer plugin's job).
  target.storage->kick();
  // Forgetting costs a recheck, a redial and an announce, so it waits until
  // no reader streams and comes at most once a minute per torrent; a reader
  // that comes back to an evicted piece has it refetched (or forgotten then).
  if (target.storage->unforgotten_count() >= forget_threshold(*target.storage) &&
      target.storage->known_peers().refresh_due(std::chrono::steady_clock::now(), kRefreshGap))
    forget_evicted(target.handle, *target.storage);
}

void Evictor::run(const std::vector<EvictTarget>& targets) {
  trim_spare_buffers();
  const std::int64_t cap = per_torrent_cap_.load();
  for (const auto& t : targets) {
    if (!t.storage) continue;
    const std::int64_t over = t.storage->bytes_held() - cap;
    if (over <= 0) continue;
    std::vector<int> evicted;
    t.storage->evict(t.storage->eviction_candidates(over), evicted);
    after_evict(t, evicted);
  }

  std::int64_t held = 0;
  for (const auto& t : targets)
    if (t.storage) held += t.storage->bytes_held();
  std::int64_t over = held - total_.load();
  const bool waiting = observers_waiting();
  if (waiting) over = std::max<std::int64_t>(over + 1, 1);

  if (over >= 1) {
    std::vector<GlobalCandidate> all;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!targets[i].storage) continue;
      for (const auto& c : targets[i].storage->candidate_list())
        all.push_back({c.evict_last, c.last_use, i, c.index, c.length});
    }
    std::sort(all.begin(), all.end(), [](const GlobalCandidate& a, const GlobalCandidate& b) {
      return std::tie(a.evict_last, a.last_use) < std::tie(b.evict_last, b.last_use);
    });
    std::map<std::size_t, std::vector<int>> chosen;
    for (const auto& c : all) {
      if (over <= 0) break;
      chosen[c.target].push_back(c.index);
      over -= c.length;
    }
    for (const auto& [i, indexes] : chosen) {
      std::vector<int> evicted;
      targets[i].storage->evict(indexes, evicted);
      after_evict(targets[i], evicted);
    }
  }

  using clock = std::chrono::steady_clock;
  if (!observers_waiting()) {
    held_since_ = {};
  } else if (held_since_ == clock::time_point{}) {
    held_since_ = clock::now();
  } else if (clock::now() - held_since_ >= kLongestHold) {
    held_since_ = {};
    wake_memory_observers(true);
  }
}

}  // namespace cv::engine

#pragma once
// Frees verified pieces nobody needs, oldest first: per torrent down to the
// per-torrent cap, then across all torrents down to the total. Runs on the
// engine's tick thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include <libtorrent/torrent_handle.hpp>

#include "config/config.hpp"
#include "storage/mem_storage.hpp"

namespace cv::engine {

struct EvictTarget {
  lt::torrent_handle handle;
  StoragePtr storage;
};

class Evictor {
 public:
  Evictor(std::int64_t per_torrent_cap, std::int64_t total, StopFlag stop);
  // Caps from mem_per_torrent_mb and mem_total_mb.
  Evictor(const Config& config, StopFlag stop);

  void set_limits(std::int64_t per_torrent_cap, std::int64_t total);
  void run(const std::vector<EvictTarget>& targets);
  std::uint32_t evicted_count() const { return evicted_.load(); }

 private:
  void after_evict(const EvictTarget& target, const std::vector<int>& evicted);

  std::atomic<std::int64_t> per_torrent_cap_;
  std::atomic<std::int64_t> total_;
  StopFlag stop_;
  std::atomic<std::uint32_t> evicted_{0};
  // Since when writes have been held back without a break; none when not.
  std::chrono::steady_clock::time_point held_since_{};
};

}  // namespace cv::engine

#pragma once
// Keeps torrents with few known peers announcing: once a minute it
// re-announces to each working tracker of such a torrent, ignoring the
// trackers' minimum interval, and it keeps each torrent's tracker list in
// step with its life through the registry's phase hooks.
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <libtorrent/announce_entry.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "registry/registry.hpp"
#include "trackers/trackers.hpp"

namespace cv::engine {

class Announcer {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  static constexpr std::int64_t kPeerThreshold = 50;

  Announcer(const Trackers& trackers, Registry& registry);

  // Tick hook. libtorrent 2.0.8 has no asynchronous tracker-list request, so
  // the due torrents' trackers are read synchronously here, on the tick
  // thread, and the forced re-announces follow at once.
  void tick();
  void on_phase(const EntryPtr& entry, Phase phase);

  // The trackers of `list` that get a forced re-announce: none of their
  // endpoints failed, and one has sent its start event and is idle.
  static std::vector<int> trackers_to_force(const std::vector<lt::announce_entry>& list);

 private:
  const Trackers& trackers_;
  Registry& registry_;
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_;
  std::set<std::string> due_;
};

}  // namespace cv::engine

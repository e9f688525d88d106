/*
 * Forces extra announces for torrents short of peers and sets tracker lists as torrents are added
 * or get their metadata. A tick works in three steps: copy what it needs under the registry lock,
 * choose the due torrents under its own mutex, then call libtorrent with neither lock held. The
 * last step can be slow and torrents may vanish meanwhile, so due_ records which announces are
 * still wanted.
 */
#include "trackers/announcer.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "log.hpp"

namespace cv::engine {
namespace {

struct Sight {
  std::string hash;
  lt::torrent_handle handle;
  std::vector<std::string> own;
  bool is_private = false;
  std::int64_t known_peers = 0;
};

// Reads fields of the entry, so both callers hold the registry lock. The metadata is null until it
// is known; until then the entry's own flag decides.
bool private_of(const Entry& e) { return e.is_private || (e.metadata && e.metadata->priv()); }

void log_failure(const std::exception& e) { engine_debug_log(std::string("announce: ") + e.what()); }

}  // namespace

Announcer::Announcer(const Trackers& trackers, Registry& registry)
    : trackers_(trackers), registry_(registry) {}

// Returns positions in `list`, not tracker ids. One failed endpoint or protocol version rules a
// tracker out, even if its others work. With tracker 0 started and idle, 1 failing and 2 still
// updating, the result is {0}; a tracker without endpoints is left out too.
std::vector<int> Announcer::trackers_to_force(const std::vector<lt::announce_entry>& list) {
  std::vector<int> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    bool failing = false;
    bool started = false;
    for (const auto& endpoint : list[i].endpoints) {
      for (const auto& version : endpoint.info_hashes) {
        if (version.fails > 0) failing = true;
        if (version.start_sent && !version.updating) started = true;
      }
    }
    if (!failing && started) out.push_back(static_cast<int>(i));
  }
  return out;
}

void Announcer::tick() {
  const auto now = std::chrono::steady_clock::now();
  const std::vector<EntryPtr> entries = registry_.list();
  std::vector<Sight> seen = registry_.with_lock([&] {
    std::vector<Sight> out;
    for (const auto& e : entries)
      out.push_back({e->hash, e->handle, e->trackers, private_of(*e),
                     static_cast<std::int64_t>(e->status.list_peers)});
    return out;
  });

  std::vector<Sight> scheduled;
  {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::chrono::steady_clock::time_point> next;
    for (auto& s : seen) {
      if (!s.handle.is_valid()) continue;
      auto it = last_.find(s.hash);
      // First sight just starts the clock. A torrent first seen at 0 s with 50 peers or fewer is
      // due at the first tick from 60 s on.
      if (it == last_.end()) {
        next[s.hash] = now;
      } else if (s.known_peers <= kPeerThreshold && now - it->second >= kInterval) {
        next[s.hash] = now;
        due_.insert(s.hash);
        scheduled.push_back(s);
      } else {
        // The old time is kept while peers are plentiful, so a torrent that drops back to 50 after
        // a long while is due at once.
        next[s.hash] = it->second;
      }
    }
    // Rebuilt from the torrents seen in this tick, which drops the times of those that are gone or
    // have an invalid handle.
    last_ = std::move(next);
    for (auto it = due_.begin(); it != due_.end();)
      it = last_.contains(*it) ? std::next(it) : due_.erase(it);
  }

  for (const auto& s : scheduled) {
    std::vector<lt::announce_entry> list;
    try {
      if (!s.handle.is_valid()) continue;
      list = s.handle.trackers();
    } catch (const std::exception& e) {
      log_failure(e);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // A removal handled since the choice above has erased the hash, and the announce is then
      // dropped.
      if (due_.erase(s.hash) == 0) continue;
    }
    for (const int index : trackers_to_force(list)) {
      try {
        if (s.handle.is_valid())
          s.handle.force_reannounce(0, index, lt::torrent_handle::ignore_min_interval);
      } catch (const std::exception& e) {
        log_failure(e);
      }
    }
  }
}

void Announcer::on_phase(const EntryPtr& entry, Phase phase) {
  if (!entry) return;
  if (phase == Phase::removed) {
    std::lock_guard lock(mutex_);
    last_.erase(entry->hash);
    due_.erase(entry->hash);
    return;
  }
  struct Taken {
    lt::torrent_handle handle;
    std::vector<std::string> own;
    bool is_private;
  };
  // Copies the fields so that the registry lock is free again before the libtorrent calls.
  const Taken t = registry_.with_lock(
      [&] { return Taken{entry->handle, entry->trackers, private_of(*entry)}; });
  if (!t.handle.is_valid()) return;
  try {
    if (phase == Phase::added) {
      // A private torrent must use its own trackers alone, so the shared list is left out.
      const std::vector<std::string> extra = t.is_private ? std::vector<std::string>{} : trackers_.list();
      for (const auto& announce : build_announce_list(t.own, extra)) t.handle.add_tracker(announce);
    } else if (phase == Phase::metadata && t.is_private) {
      // Drops the engine's URLs given while the private flag was unknown.
      t.handle.replace_trackers(build_announce_list(t.own, {}));
    }
  } catch (const std::exception& e) {
    log_failure(e);
  }
}

}  // namespace cv::engine

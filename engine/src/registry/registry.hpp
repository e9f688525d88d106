#pragma once
// The engine's table of held torrents, keyed by the lower-case 40-hex v1
// info-hash. The lock is never held while calling hooks, libtorrent or the
// record store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session_handle.hpp>

#include "config/config.hpp"
#include "config/outcome.hpp"
#include "records/record_store.hpp"
#include "registry/entry.hpp"
#include "stats/engine_stats.hpp"

namespace cv::engine {

// How long one of the registry's condition waits lasts before it looks again.
inline constexpr auto kRegistryWaitSlice = std::chrono::milliseconds(250);
// The lower-case hex of a torrent's v1 info-hash.
std::string v1_hex(const lt::info_hash_t& hashes);

enum class Phase { added = 0, metadata = 1, removed = 2 };

using PhaseHook = std::function<void(const EntryPtr&, Phase)>;
// (the torrent's own trackers, private flag) → the tracker list to add with.
using TrackerListHook =
    std::function<std::vector<std::string>(const std::vector<std::string>&, bool)>;

struct AddRequest {
  lt::add_torrent_params params;
  std::string hash;
  std::vector<std::string> trackers;  // the torrent's own
  EngineRecord record;                // title, added, magnet, .torrent bytes to save
};

class Registry {
 public:
  Registry(lt::session_handle session, RecordStore& store, ConfigPtr config,
           std::function<std::int64_t()> system_now, std::shared_ptr<std::atomic<bool>> stop);

  // Installed before any add.
  void set_tracker_hook(TrackerListHook hook) { tracker_hook_ = std::move(hook); }
  void add_phase_hook(PhaseHook hook) { phase_hooks_.push_back(std::move(hook)); }

  Outcome<EntryPtr> add_link(std::string_view link, std::string_view title);
  Outcome<EntryPtr> add_torrent_bytes(std::string_view bytes, std::string_view title);
  Outcome<EntryPtr> add_for_stream(std::string_view hash);
  Outcome<EntryPtr> add(AddRequest request);
  void remove(std::string_view hash);

  EntryPtr find(std::string_view hash) const;
  // Newest added first; equal times by title, greater first.
  std::vector<EntryPtr> list() const;
  void touch(const EntryPtr& entry) const;
  // True once the entry has metadata; false on time-out, drop, stop or cancel.
  bool wait_metadata(const EntryPtr& entry, std::int64_t timeout_ms,
                     const std::function<bool()>& cancel);
  std::vector<std::pair<std::string, lt::torrent_handle>> snapshot() const;

  std::size_t drop_idle();
  std::size_t drop_for_memory(std::size_t n);
  std::size_t restore();
  void on_alert(const lt::alert* alert);

  // Runs `f` with the lock held (status rendering, statistics sums).
  template <class F>
  auto with_lock(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  RegistrySums sums() const;
  void notify_all() { cond_.notify_all(); }

  // Live limits of the limits patch.
  void set_idle_min(std::int32_t minutes) { idle_min_ = minutes; }
  void set_conns_per_torrent(std::int32_t n);

 private:
  using Lock = std::unique_lock<std::mutex>;
  bool wait_clear(Lock& lock, const std::string& hash, std::chrono::milliseconds limit);
  void run_phase_hooks(const EntryPtr& entry, Phase phase);
  void store_metadata(const EntryPtr& entry, std::shared_ptr<const lt::torrent_info> info);
  // The record of a torrent already held keeps the peers another link names.
  void keep_link_peers(const std::string& hash, const std::vector<lt::tcp::endpoint>& peers);
  void take_out(const EntryPtr& entry);  // lock held
  void drop_and_save(const EntryPtr& entry);
  // The torrent's .torrent bytes with the piece layers libtorrent knows by
  // now; empty without v2 hashes or before any layer is known.
  std::string torrent_bytes_with_layers(const EntryPtr& entry);
  EntryPtr entry_of_handle(const lt::torrent_handle& handle) const;  // lock held
  bool stopping() const { return stop_ && stop_->load(); }

  lt::session_handle session_;
  RecordStore& store_;
  ConfigPtr config_;
  std::function<std::int64_t()> system_now_;
  std::shared_ptr<std::atomic<bool>> stop_;
  TrackerListHook tracker_hook_;
  std::vector<PhaseHook> phase_hooks_;
  std::atomic<std::int32_t> conns_per_torrent_;
  std::atomic<std::int32_t> idle_min_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::map<std::string, EntryPtr> entries_;
  std::map<std::string, std::chrono::steady_clock::time_point> removing_;
  std::set<std::string> adding_;
};

}  // namespace cv::engine

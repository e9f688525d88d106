// Removal, drops, restore and alerts of the registry.
#include <algorithm>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session_handle.hpp>

#include "links/hex.hpp"
#include "links/torrent_file.hpp"
#include "log.hpp"
#include "registry/registry.hpp"
#include "util/text.hpp"

namespace cv::engine {

namespace {

// Time an entry may go without metadata, counted from its creation; touches do not extend it.
constexpr std::int64_t kNoMetadataSecs = 90;

// Best effort: the handle can turn invalid between the check and the call, and libtorrent then
// throws.
void remove_from_session(lt::session_handle& session, const lt::torrent_handle& handle) {
  try {
    if (handle.is_valid()) session.remove_torrent(handle);
  } catch (const std::exception&) {
  }
}

}  // namespace

// Setting dropped ends wait_metadata() once the caller notifies cond_. removing_ is marked only
// for a valid handle, since otherwise no torrent_removed_alert would come to clear it. The caller
// must hold an EntryPtr of its own, as the table's copy is destroyed here, and must not be
// iterating over entries_.
void Registry::take_out(const EntryPtr& entry) {
  entry->dropped = true;
  if (entry->handle.is_valid()) removing_[entry->hash] = std::chrono::steady_clock::now();
  entries_.erase(entry->hash);
}

// Also forgets the record, unlike a drop, which keeps it. Text that is not a 40-digit hash is
// ignored. May block for up to ten seconds behind an add and then five more for the session.
void Registry::remove(std::string_view text) {
  const std::string hash = to_lower_ascii(text);
  if (!is_hex40(hash)) return;
  EntryPtr entry;
  {
    Lock lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    // add() saves its record before it frees the hash. Waiting for that keeps the save from
    // bringing back the record erased below.
    while (adding_.contains(hash) && !stopping() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      cond_.wait_for(lock, kRegistryWaitSlice);
    auto it = entries_.find(hash);
    if (it != entries_.end()) {
      entry = it->second;
      take_out(entry);
    }
  }
  cond_.notify_all();
  // Done even when no entry is held, so the record of a torrent dropped earlier can be removed
  // too.
  store_.erase(hash);
  if (!entry) return;
  // Hooks run before the session lets go of the torrent, while its handle can still be used.
  run_phase_hooks(entry, Phase::removed);
  remove_from_session(session_, entry->handle);
  engine_log("dropped " + hash + " why=removed");
  // Waits for on_alert() to clear the mark, so that the hash can be added again at once. Alerts
  // must be handled on another thread, or this lasts the full five seconds.
  Lock lock(mutex_);
  const auto start = std::chrono::steady_clock::now();
  while (removing_.contains(hash) && !stopping() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
    cond_.wait_for(lock, kRegistryWaitSlice);
}

// Copies what it needs under the lock and calls libtorrent after releasing it. The layers come
// from the live handle, so this must run before the torrent leaves the session. If they cannot be
// had, the result is empty and the caller keeps the bytes it has.
std::string Registry::torrent_bytes_with_layers(const EntryPtr& entry) {
  std::shared_ptr<const lt::torrent_info> info;
  std::vector<std::string> trackers;
  {
    std::lock_guard lock(mutex_);
    info = entry->metadata;
    trackers = entry->trackers;
  }
  if (!info || !info->is_valid() || !info->info_hashes().has_v2()) return {};
  std::string layers;
  try {
    layers = piece_layers_value(*info, entry->handle.piece_layers());
  } catch (const std::exception&) {
  }
  const auto section = info->info_section();
  if (layers.empty() || section.empty()) return {};
  return export_torrent_bytes(
      std::string_view(section.data(), static_cast<std::size_t>(section.size())), trackers, layers);
}

// Finishes a drop after take_out(), without the lock: marks the record, runs the hooks, then
// removes the torrent from the session.
void Registry::drop_and_save(const EntryPtr& entry) {
  bool held_again = false;
  {
    std::lock_guard lock(mutex_);
    held_again = entries_.contains(entry->hash);
  }
  // If the hash is held again by now, the record belongs to the new entry and must not be marked
  // dropped. A record already erased is not created anew.
  if (!held_again) {
    if (auto record = store_.load(entry->hash)) {
      record->dropped = system_now_();
      std::string layered = torrent_bytes_with_layers(entry);
      if (!layered.empty()) record->torrent = std::move(layered);
      const auto saved = save_record(store_, *record);
      if (!saved.error.empty())
        engine_log("registry: record not marked dropped " + entry->hash + ": " + saved.error);
    }
  }
  run_phase_hooks(entry, Phase::removed);
  remove_from_session(session_, entry->handle);
}

// Drops entries that never got metadata and those without readers that were left untouched for the
// idle time. With 5 idle minutes the limit is 300 seconds: last touched at 1000, an entry stays at
// 1299 and goes at 1300.
std::size_t Registry::drop_idle() {
  const std::int64_t now = system_now_();
  const std::int64_t idle_limit = std::int64_t(idle_min_.load()) * 60;
  std::vector<std::pair<EntryPtr, const char*>> dropped;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<EntryPtr, const char*>> picked;
    for (const auto& [hash, entry] : entries_) {
      const char* reason = nullptr;
      if (!entry->metadata) {
        if (now - entry->created >= kNoMetadataSecs) reason = "no metadata";
      } else if (entry->active_readers.load() == 0 && now - entry->last_touch.load() >= idle_limit) {
        reason = "idle";
      }
      if (reason) picked.emplace_back(entry, reason);
    }
    // A second pass, because take_out() erases from entries_ and would invalidate the loop above.
    for (const auto& [entry, reason] : picked) take_out(entry);
    dropped = std::move(picked);
  }
  if (!dropped.empty()) cond_.notify_all();
  for (const auto& [entry, reason] : dropped) {
    drop_and_save(entry);
    engine_log("dropped " + entry->hash + " why=" + reason);
  }
  return dropped.size();
}

// Drops up to n entries without readers, longest untouched first, with or without metadata. For
// touches at 50, 20 and 90 and n = 2, those at 20 and 50 go. The result is below n when too few
// are free of readers.
std::size_t Registry::drop_for_memory(std::size_t n) {
  if (n == 0) return 0;
  std::vector<EntryPtr> picked;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [hash, entry] : entries_)
      if (!entry->dropped && entry->active_readers.load() == 0) picked.push_back(entry);
    std::sort(picked.begin(), picked.end(), [](const EntryPtr& a, const EntryPtr& b) {
      const auto ta = a->last_touch.load(), tb = b->last_touch.load();
      if (ta != tb) return ta < tb;
      return a->hash < b->hash;
    });
    if (picked.size() > n) picked.resize(n);
    for (const auto& entry : picked) take_out(entry);
  }
  if (!picked.empty()) cond_.notify_all();
  for (const auto& entry : picked) {
    drop_and_save(entry);
    engine_log("dropped " + entry->hash + " why=mem_pressure");
  }
  return picked.size();
}

// Adds the live records left by the sweep one after another. A record that cannot be used is
// logged and skipped, and the rest still load.
std::size_t Registry::restore() {
  const auto swept = sweep_records(store_, system_now_());
  std::size_t restored = 0;
  for (const auto& record : swept.live) {
    auto params = record_to_add_params(record);
    std::string reason;
    if (!params.ok()) {
      reason = params.error;
    } else {
      // The hash computed from the metadata counts when there is any. It must equal the record's
      // key, or the entry would be filed under a hash that is not the torrent's.
      const lt::info_hash_t hashes =
          params.value.params.ti ? params.value.params.ti->info_hashes() : params.value.params.info_hashes;
      if (!hashes.has_v1() || hashes.v1.is_all_zeros() || v1_hex(hashes) != record.hash)
        reason = "hash mismatch";
    }
    if (!reason.empty()) {
      engine_log("registry: not restored " + record.hash + ": " + reason);
      continue;
    }
    AddRequest request;
    request.hash = record.hash;
    request.trackers = std::move(params.value.trackers);
    request.params = std::move(params.value.params);
    request.record = record;
    auto added = add(std::move(request));
    if (!added.ok()) {
      engine_log("registry: not restored: " + added.error);
      continue;
    }
    ++restored;
  }
  engine_log("registry: restored " + std::to_string(restored) + " torrents");
  return restored;
}

// Null for a torrent already taken out or not yet published, so alerts for those are passed over.
EntryPtr Registry::entry_of_handle(const lt::torrent_handle& handle) const {
  for (const auto& [hash, entry] : entries_)
    if (entry->handle == handle) return entry;
  return nullptr;
}

void Registry::on_alert(const lt::alert* a) {
  if (a == nullptr) return;
  if (const auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
    std::shared_ptr<const lt::torrent_info> info;
    try {
      // Asked for before taking mutex_, since the call waits on libtorrent's own thread.
      info = m->handle.torrent_file();
    } catch (const std::exception&) {
    }
    if (!info || info->num_files() == 0) return;
    EntryPtr updated;
    {
      std::lock_guard lock(mutex_);
      EntryPtr entry = entry_of_handle(m->handle);
      // add() may have stored the metadata already, and then its hook is not run a second time.
      if (entry && !entry->metadata) {
        store_metadata(entry, info);
        updated = entry;
      }
    }
    if (updated) {
      cond_.notify_all();
      run_phase_hooks(updated, Phase::metadata);
    }
  } else if (const auto* s = lt::alert_cast<lt::state_update_alert>(a)) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // The alert lists only torrents whose status changed, so the rest are found by their absence
    // from this set.
    std::set<const Entry*> seen;
    for (const auto& status : s->status) {
      EntryPtr entry = entry_of_handle(status.handle);
      if (!entry) continue;
      seen.insert(entry.get());
      entry->status = status;
      const std::int64_t down = status.total_download, up = status.total_upload;
      // The first sample, still at -1, only sets the baseline. After that, going from 1000 to 5000
      // bytes in two seconds gives 2000 bytes per second.
      if (entry->sample_download >= 0 && now > entry->sample_time) {
        const double secs = std::chrono::duration<double>(now - entry->sample_time).count();
        if (down >= entry->sample_download && up >= entry->sample_upload) {
          entry->download_rate = static_cast<std::int64_t>((down - entry->sample_download) / secs);
          entry->upload_rate = static_cast<std::int64_t>((up - entry->sample_upload) / secs);
        } else {
          // Totals lower than the last sample would give a negative rate, so this round counts as
          // zero and the new totals become the baseline.
          entry->download_rate = entry->upload_rate = 0;
        }
      }
      entry->sample_download = down;
      entry->sample_upload = up;
      entry->sample_time = now;
    }
    for (const auto& [hash, entry] : entries_) {
      if (seen.contains(entry.get())) continue;
      entry->download_rate = entry->upload_rate = 0;
      // Moves the sample time along while nothing changes, so the next rate covers only the last
      // interval. After nine quiet one-second rounds, 3000 new bytes show as 3000 per second, not
      // 300.
      if (entry->sample_download >= 0) entry->sample_time = now;
    }
  } else if (const auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
    std::lock_guard lock(mutex_);
    if (EntryPtr entry = entry_of_handle(p->handle)) ++entry->pieces_finished;
  } else if (const auto* h = lt::alert_cast<lt::hash_failed_alert>(a)) {
    std::lock_guard lock(mutex_);
    if (EntryPtr entry = entry_of_handle(h->handle)) ++entry->hash_failures;
  } else if (const auto* r = lt::alert_cast<lt::torrent_removed_alert>(a)) {
    {
      std::lock_guard lock(mutex_);
      // The entry has left entries_ by now, so the mark is found by hash instead of by handle.
      // Clearing it lets a waiting add() or remove() go on.
      removing_.erase(v1_hex(r->info_hashes));
    }
    cond_.notify_all();
  }
}

}  // namespace cv::engine

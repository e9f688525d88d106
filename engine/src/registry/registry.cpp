/*
 * Turns links, .torrent bytes and bare hashes into torrents of the libtorrent session, and answers
 * lookups, sums and metadata waits from the table of held entries. The add_* methods build an
 * AddRequest, mixing in what the stored record still knows, and hand it to add(), which reserves
 * the hash, starts the torrent, publishes the entry, saves the record and runs the phase hooks.
 * mutex_ guards entries_, adding_ and removing_, and cond_ wakes waiters when a hash is freed or
 * metadata arrives. The hooks are read without the lock, so they must be installed before the
 * first add.
 */
#include "registry/registry.hpp"

#include <algorithm>
#include <thread>

#include <libtorrent/error_code.hpp>

#include "documents/file_order.hpp"
#include "links/hex.hpp"
#include "links/link.hpp"
#include "links/torrent_file.hpp"
#include "log.hpp"
#include "storage/v2_recheck.hpp"
#include "util/text.hpp"

namespace cv::engine {

namespace {

// Age past which a mark in removing_ stops holding up an add, so a removal that is never confirmed
// by an alert cannot block its hash for good.
constexpr auto kStaleRemoving = std::chrono::seconds(30);

}  // namespace

// Reads the 20 raw digest bytes, hence 40 digits. A hash set without v1 gives forty zeros, which
// restore() rules out before it compares.
std::string v1_hex(const lt::info_hash_t& hashes) {
  return hash_to_hex(std::string_view(hashes.v1.data(), 20));
}

// The two limits are read through config_, not the moved-from parameter, so config_ must stay
// declared before them in the class.
Registry::Registry(lt::session_handle session, RecordStore& store, ConfigPtr config,
                   std::function<std::int64_t()> system_now,
                   std::shared_ptr<std::atomic<bool>> stop)
    : session_(std::move(session)),
      store_(store),
      config_(std::move(config)),
      system_now_(std::move(system_now)),
      stop_(std::move(stop)),
      conns_per_torrent_(config_->conns_per_torrent),
      idle_min_(config_->idle_min) {}

// Runs the hooks in the order they were installed, on the calling thread. Each has its own try, so
// one that throws does not keep the later ones from running. Call it without mutex_, which is not
// recursive: a hook that calls back into the registry would otherwise deadlock.
void Registry::run_phase_hooks(const EntryPtr& entry, Phase phase) {
  for (const auto& hook : phase_hooks_) {
    try {
      hook(entry, phase);
    } catch (const std::exception& e) {
      engine_log("registry: phase hook failed for " + entry->hash + ": " + e.what());
    }
  }
}

// Waits until the hash is neither being added nor being removed. The caller holds the lock on
// entry and holds it again on return; only the condition wait lets go of it, so entries_ must be
// looked up after this call, not before.
bool Registry::wait_clear(Lock& lock, const std::string& hash, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!adding_.contains(hash)) {
      auto it = removing_.find(hash);
      if (it == removing_.end()) return true;
      // A mark 31 seconds old is discarded here and the hash counts as clear.
      if (std::chrono::steady_clock::now() - it->second > kStaleRemoving) {
        removing_.erase(it);
        return true;
      }
    }
    // Tested after the clear check, so a free hash succeeds even with a limit of zero or while
    // stopping.
    if (stopping() || std::chrono::steady_clock::now() - start >= limit) return false;
    cond_.wait_for(lock, kRegistryWaitSlice);
  }
}

namespace {

// Appends in order, skipping endpoints already present, until 64 are held: with 60 in the list and
// 10 new ones, the first 4 are taken. What is already in the list has precedence.
void merge_peers(std::vector<lt::tcp::endpoint>& into, const std::vector<lt::tcp::endpoint>& more) {
  constexpr std::size_t kMaxKeptPeers = 64;
  for (const auto& ep : more)
    if (into.size() < kMaxKeptPeers && std::find(into.begin(), into.end(), ep) == into.end())
      into.push_back(ep);
}

}  // namespace

// Reads and rewrites the record through the store, so it is called without mutex_. Without a
// record there is nothing to extend, and none is created.
void Registry::keep_link_peers(const std::string& hash, const std::vector<lt::tcp::endpoint>& peers) {
  if (peers.empty()) return;
  auto stored = store_.load(hash);
  if (!stored) return;
  const std::string magnet = magnet_with_peers(stored->magnet, hash, peers);
  // An unchanged magnet saves a write on each repeated add of the same link.
  if (magnet == stored->magnet) return;
  stored->magnet = magnet;
  const auto saved = save_record(store_, *stored);
  if (!saved.error.empty()) engine_log("registry: peers not kept " + hash + ": " + saved.error);
}

// Sets the three fields together, since files and is_private are derived from the metadata. The
// pointer must not be null, and mutex_ must be held once the entry is in entries_.
void Registry::store_metadata(const EntryPtr& entry, std::shared_ptr<const lt::torrent_info> info) {
  entry->metadata = std::move(info);
  entry->is_private = entry->metadata->priv();
  entry->files = file_order(*entry->metadata);
}

// Expects request.hash in lower-case hex, as it is the key of all the tables. A hash already held
// is refreshed and returned as a success; otherwise the torrent is added to the session, and an
// entry is published only if that worked.
Outcome<EntryPtr> Registry::add(AddRequest request) {
  using Result = Outcome<EntryPtr>;
  const std::int64_t now = system_now_();
  if (request.params.ti && !request.params.info_hashes.has_v1())
    request.params.info_hashes = request.params.ti->info_hashes();
  // A reference into the request, used down to the last line, so the request must not be moved
  // from on the way.
  const std::string& hash = request.hash;
  {
    Lock lock(mutex_);
    // An add of the same hash on another thread is waited for too; when it has finished, the
    // lookup below finds its entry.
    if (!wait_clear(lock, hash, std::chrono::milliseconds(10000)))
      return Result::failure(kCodeInternal, "the same torrent is still being removed");
    auto it = entries_.find(hash);
    if (it != entries_.end()) {
      EntryPtr entry = it->second;
      // Moves the torrent to the front of list(). record_added stays as it was, so the record's
      // time is not changed by adding again.
      entry->added = now;
      entry->last_touch = now;
      merge_unique(entry->trackers, request.trackers);
      // Read under the lock for use after the unlock, because on_alert() may store the metadata at
      // any moment.
      const bool bring_metadata = !entry->metadata && request.params.ti;
      const bool is_private = entry->is_private;
      const lt::torrent_handle handle = entry->handle;
      lock.unlock();
      // The peers a link names (x.pe) count on every add, not only the first.
      if (!is_private) {
        try {
          for (const auto& peer : request.params.peers) handle.connect_peer(peer);
        } catch (const std::exception&) {
        }
      }
      if (!request.record.torrent.empty()) {
        auto stored = store_.load(hash);
        // A record made from a magnet gains the .torrent bytes now at hand but keeps its first
        // added time. One that has bytes already is left alone.
        if (stored && stored->torrent.empty()) {
          EngineRecord record = request.record;
          record.hash = hash;
          record.added = stored->added;
          record.dropped = 0;
          const auto saved = save_record(store_, record);
          if (!saved.error.empty())
            engine_log("registry: record not saved " + hash + ": " + saved.error);
        }
      }
      // Has to follow the save above: it loads the record afresh and puts the peers into the
      // magnet just written.
      keep_link_peers(hash, request.params.peers);
      if (bring_metadata) {
        const auto section = request.params.ti->info_section();
        try {
          // Hands libtorrent the info section a magnet torrent was still waiting for.
          // entry->metadata is not set here; on_alert() does that when metadata_received_alert
          // comes.
          entry->handle.set_metadata(section);
        } catch (const std::exception&) {
        }
      }
      // Hooks therefore see Phase::added again for an entry they already know.
      run_phase_hooks(entry, Phase::added);
      return Result::success(entry);
    }
    // Reserves the hash, so that another add or a remove() of it waits. It must be erased again on
    // the way out, or later adds would wait out their limit and fail.
    adding_.insert(hash);
  }

  std::shared_ptr<const lt::torrent_info> metadata;
  bool is_private = false;
  if (request.params.ti) {
    metadata = request.params.ti;
    is_private = metadata->priv();
    // The session gets a copy of its own, so the object the entry shares with readers is not the
    // one libtorrent works on.
    request.params.ti = std::make_shared<lt::torrent_info>(*metadata);
  }
  std::vector<std::string> urls =
      tracker_hook_ ? tracker_hook_(request.trackers, is_private) : request.trackers;
  request.params.trackers = urls;
  request.params.tracker_tiers.clear();
  // The torrent's own trackers go to tier 0 and those the hook brought in to tier 1, which
  // libtorrent tries later. With own list {A} and hook result {A, B} the tiers are {0, 1}.
  for (const auto& url : urls)
    request.params.tracker_tiers.push_back(
        std::find(request.trackers.begin(), request.trackers.end(), url) != request.trackers.end() ? 0
                                                                                                  : 1);
  // Added paused, its known peers connected, then resumed: a torrent started
  // at once (or auto-managed) dials them only at libtorrent's next queue tick.
  request.params.flags &= ~lt::torrent_flags::auto_managed;
  request.params.flags |= lt::torrent_flags::paused;
  // duplicate_is_error makes the session report a torrent it still has instead of returning the
  // old handle, and the retry loop below depends on that. default_dont_download keeps pieces
  // unwanted until something asks for them.
  request.params.flags |= lt::torrent_flags::duplicate_is_error | lt::torrent_flags::default_dont_download;
  // A magnet's peers are interested before its metadata comes; had every
  // piece priority 0 then, libtorrent would tell them "not interested" and
  // leave slow start for a two-request queue, so the first read would creep
  // at one round trip a pair of blocks. The first piece stays wanted.
  if (!request.params.ti && request.params.piece_priorities.empty())
    request.params.piece_priorities = {lt::low_priority};
  request.params.max_connections = conns_per_torrent_.load();
  request.params.save_path = config_->data;

  lt::error_code ec;
  lt::torrent_handle handle;
  // The session may still be letting go of an earlier torrent with this hash, so a duplicate is
  // tried again every 100 ms for up to ten seconds. Success or a different error ends the loop at
  // once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    ec.clear();
    handle = session_.add_torrent(request.params, ec);
    if (ec != lt::errors::duplicate_torrent || stopping() ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  if (!ec && handle.is_valid()) {
    try {
      if (metadata) note_added_layers(handle, *metadata);
      for (const auto& peer : request.params.peers) handle.connect_peer(peer);
    } catch (const std::exception&) {
    }
    // A separate try, so that a failure with the layers or peers above does not leave the torrent
    // paused.
    try {
      handle.resume();
    } catch (const std::exception& e) {
      engine_log("registry: cannot resume " + hash + ": " + e.what());
    }
  }
  // Nothing has been published or saved yet, so giving up only means freeing the hash and waking
  // those who wait for it.
  if (ec || !handle.is_valid()) {
    {
      std::lock_guard lock(mutex_);
      adding_.erase(hash);
    }
    cond_.notify_all();
    if (ec == lt::errors::duplicate_torrent)
      return Result::failure(kCodeInternal, "the same torrent is still being removed");
    return Result::failure(kCodeInternal, ec ? ec.message() : "torrent not added");
  }

  auto entry = std::make_shared<Entry>();
  entry->hash = hash;
  entry->title = request.record.title;
  entry->created = now;
  // Zero means "new" and takes the current time; restore() passes the recorded time, which keeps
  // the list order over a restart. created is always now, so a restored magnet gets its full time
  // to find metadata.
  entry->added = entry->record_added = request.record.added != 0 ? request.record.added : now;
  entry->last_touch = now;
  entry->trackers = request.trackers;
  entry->handle = handle;
  entry->is_private = is_private;
  if (metadata) store_metadata(entry, metadata);
  {
    // find() and list() see the entry from here on, while adding_ still makes remove() and other
    // adds of the hash wait for the save and hooks below.
    std::lock_guard lock(mutex_);
    entries_[hash] = entry;
  }
  cond_.notify_all();

  // Saved only after the session took the torrent, so a failed add leaves the old record as it
  // was. A failed save is logged and the add still succeeds.
  EngineRecord record = request.record;
  record.hash = hash;
  record.added = entry->record_added;
  record.dropped = 0;
  const auto saved = save_record(store_, record);
  if (!saved.error.empty()) engine_log("registry: record not saved " + hash + ": " + saved.error);
  engine_log("added " + hash + " \xC2\xAB" + entry->title + "\xC2\xBB" + (metadata ? " file" : ""));

  run_phase_hooks(entry, Phase::added);
  if (metadata) {
    run_phase_hooks(entry, Phase::metadata);
  } else {
    std::shared_ptr<const lt::torrent_info> known;
    // Metadata may have arrived before the entry was published, when on_alert() found no entry for
    // the handle. Without this look it would be missed.
    try {
      known = handle.torrent_file();
    } catch (const std::exception&) {
    }
    bool stored = false;
    if (known && known->is_valid()) {
      std::lock_guard lock(mutex_);
      // Whichever of this and on_alert() comes first stores the metadata and runs the hook; the
      // other finds it set and does neither.
      if (!entry->metadata) {
        store_metadata(entry, known);
        stored = true;
      }
    }
    if (stored) {
      cond_.notify_all();
      run_phase_hooks(entry, Phase::metadata);
    }
  }
  {
    std::lock_guard lock(mutex_);
    adding_.erase(hash);
  }
  cond_.notify_all();
  return Result::success(entry);
}

// Prefers .torrent bytes kept in the record over the bare link, so a torrent known before starts
// with its metadata instead of fetching it from peers.
Outcome<EntryPtr> Registry::add_link(std::string_view link, std::string_view title) {
  auto parsed = link_to_add_params(link);
  if (!parsed.ok()) return Outcome<EntryPtr>::failure(parsed.code, parsed.error);
  AddRequest request;
  request.hash = v1_hex(parsed.value.info_hashes);
  request.record.hash = request.hash;
  const std::vector<std::string> link_trackers = params_trackers(parsed.value);
  const auto stored = store_.load(request.hash);
  // The peers the link names and those the record kept: a bare hash added
  // again after a drop finds its swarm.
  std::vector<lt::tcp::endpoint> peers = std::move(parsed.value.peers);
  if (stored) merge_peers(peers, magnet_peers(stored->magnet));
  // Starts as a failure, so a missing record, empty bytes and unreadable bytes all lead to the
  // magnet branch.
  Outcome<TorrentInfoPtr> info = Outcome<TorrentInfoPtr>::failure(kCodeBadInput, "no record");
  if (stored && !stored->torrent.empty()) info = load_torrent_bytes(stored->torrent);
  if (info.ok()) {
    request.trackers = torrent_trackers(*info.value);
    merge_unique(request.trackers, link_trackers);
    request.record.title = title.empty() ? info.value->name() : std::string(title);
    request.record.torrent = stored->torrent;
    request.record.magnet = build_magnet(request.hash, info.value->name(), link_trackers, peers);
    request.params = lt::add_torrent_params{};
    request.params.info_hashes = info.value->info_hashes();
    request.params.ti = std::move(info.value);
  } else {
    request.trackers = link_trackers;
    request.record.title = title.empty() ? parsed.value.name : std::string(title);
    request.record.magnet = build_magnet(request.hash, parsed.value.name, request.trackers, peers);
    request.params = std::move(parsed.value);
  }
  // Set after the branches, since both replace request.params and the peers were moved out of the
  // parsed link earlier.
  request.params.peers = std::move(peers);
  return add(std::move(request));
}

Outcome<EntryPtr> Registry::add_torrent_bytes(std::string_view bytes, std::string_view title) {
  auto info = load_torrent_bytes(bytes);
  if (!info.ok()) return Outcome<EntryPtr>::failure(info.code, info.error);
  const std::string hash = v1_hex(info.value->info_hashes());
  const auto stored = store_.load(hash);
  // The bytes kept at a drop carry the piece layers learnt meanwhile, which
  // a copy saved when the metadata came lacks.
  std::string chosen(bytes);
  // The kept bytes replace the given ones only if they load, have verified layers and carry the
  // very same info-hashes.
  if (stored && !stored->torrent.empty() && info.value->info_hashes().has_v2() &&
      !info.value->v2_piece_hashes_verified()) {
    auto kept = load_torrent_bytes(stored->torrent);
    if (kept.ok() && kept.value->v2_piece_hashes_verified() &&
        kept.value->info_hashes() == info.value->info_hashes()) {
      info = std::move(kept);
      chosen = stored->torrent;
    }
  }
  AddRequest request;
  request.hash = hash;
  request.trackers = torrent_trackers(*info.value);
  request.record.hash = request.hash;
  request.record.title = title.empty() ? info.value->name() : std::string(title);
  request.record.torrent = std::move(chosen);
  if (stored) {
    // The peers of the link it was first added by.
    request.record.magnet = stored->magnet;
    request.params.peers = magnet_peers(stored->magnet);
  }
  request.params.info_hashes = info.value->info_hashes();
  request.params.ti = std::move(info.value);
  return add(std::move(request));
}

// Takes a bare hash only. A stored record supplies title, magnet and bytes; otherwise a minimal
// magnet is made up from the hash.
Outcome<EntryPtr> Registry::add_for_stream(std::string_view text) {
  const std::string hash = to_lower_ascii(text);
  if (!is_hex40(hash)) return Outcome<EntryPtr>::failure(kCodeBadInput, kLinkError);
  EngineRecord record;
  if (auto stored = store_.load(hash)) {
    record = std::move(*stored);
  } else {
    record.hash = hash;
    record.magnet = "magnet:?xt=urn:btih:" + hash;
  }
  // Zero makes add() stamp the current time, so the torrent counts as newly added.
  record.added = 0;
  record.dropped = 0;
  auto params = record_to_add_params(record);
  if (!params.ok()) return Outcome<EntryPtr>::failure(params.code, params.error);
  AddRequest request;
  request.hash = hash;
  request.trackers = std::move(params.value.trackers);
  request.params = std::move(params.value.params);
  request.record = std::move(record);
  return add(std::move(request));
}

// Accepts either letter case and gives null when not held. The pointer keeps the entry alive after
// a drop, so a holder may see dropped turn true.
EntryPtr Registry::find(std::string_view hash) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(to_lower_ascii(hash));
  return it == entries_.end() ? nullptr : it->second;
}

std::vector<EntryPtr> Registry::list() const {
  std::vector<EntryPtr> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [hash, entry] : entries_) out.push_back(entry);
    // Sorted under the lock because added is rewritten when a torrent is added again.
    std::sort(out.begin(), out.end(), [](const EntryPtr& a, const EntryPtr& b) {
      if (a->added != b->added) return a->added > b->added;
      return a->title > b->title;
    });
  }
  return out;
}

void Registry::touch(const EntryPtr& entry) const {
  if (entry) entry->last_touch = system_now_();
}

// Waits in slices of at most 250 ms, so stop and cancel are noticed even if nothing notifies.
// cancel runs without the lock and may call the registry. With a timeout of 0 it does not wait but
// still reports metadata already there.
bool Registry::wait_metadata(const EntryPtr& entry, std::int64_t timeout_ms,
                             const std::function<bool()>& cancel) {
  if (!entry) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool answer = false;
  for (;;) {
    {
      Lock lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      if (now < deadline && !entry->metadata && !entry->dropped)
        cond_.wait_for(lock,
                       std::min<std::chrono::steady_clock::duration>(kRegistryWaitSlice, deadline - now),
                       [&] { return entry->metadata || entry->dropped; });
      // Tested before dropped, so an entry that has its metadata answers true even after a drop.
      if (entry->metadata) {
        answer = true;
        break;
      }
      if (entry->dropped) break;
    }
    if (stopping() || std::chrono::steady_clock::now() >= deadline || (cancel && cancel())) break;
  }
  // The wait counts as use: the idle time starts from its end, whatever the answer.
  touch(entry);
  return answer;
}

std::vector<std::pair<std::string, lt::torrent_handle>> Registry::snapshot() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, lt::torrent_handle>> out;
  for (const auto& [hash, entry] : entries_) out.emplace_back(hash, entry->handle);
  return out;
}

// Takes mutex_ itself, so it must not be called from inside with_lock().
RegistrySums Registry::sums() const {
  std::lock_guard lock(mutex_);
  RegistrySums sums;
  for (const auto& [hash, entry] : entries_) {
    ++sums.torrents;
    sums.readers += entry->active_readers.load();
    sums.down_bytes_per_sec += entry->download_rate;
    sums.up_bytes_per_sec += entry->upload_rate;
  }
  return sums;
}

// Stores the new limit before taking the snapshot, so later adds start with it while the held
// torrents are changed one by one. A handle that throws does not stop the rest.
void Registry::set_conns_per_torrent(std::int32_t n) {
  conns_per_torrent_ = n;
  for (const auto& [hash, handle] : snapshot()) {
    try {
      if (handle.is_valid()) handle.set_max_connections(n);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace cv::engine

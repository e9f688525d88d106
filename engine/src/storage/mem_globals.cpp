/*
 * Holds the limits, counters and registries that all storages and disk instances in the process
 * share. Storages add to one byte count, and writers compare it with the budget; when bytes are
 * freed, the queued observers are taken out and resumed on their own io_context. The functions
 * copy shared pointers out under a registry lock and mostly work on them after releasing it, so
 * that lock is not held while a storage or queue takes its own.
 */
#include "storage/mem_globals.hpp"

#include <atomic>
#include <map>

#include <boost/asio/post.hpp>

#include "config/limits_patch.hpp"
#include "storage/mem_storage.hpp"
#include "storage/piece_pool.hpp"

namespace cv::engine {
namespace {

// storage_mutex guards storages and readahead, and observer_mutex guards queues; the rest are
// atomics read without a lock. The map holds weak pointers, so being listed does not keep a
// storage alive.
struct Globals {
  std::mutex storage_mutex;
  std::map<StorageKey, std::weak_ptr<MemStorage>> storages;
  std::int64_t readahead = 64 * 1048576LL;
  // A budget of 0 or less means no limit: async_write then never holds back and
  // wake_memory_observers always goes ahead.
  std::atomic<std::int64_t> budget{0};
  std::atomic<std::int64_t> eviction_mark{0};
  std::atomic<std::int64_t> torrent_mark{0};
  std::atomic<std::int64_t> in_use{0};
  std::atomic<bool> soft_keep_head{false};
  std::atomic<std::uint64_t> use_clock{0};
  std::mutex observer_mutex;
  std::vector<std::shared_ptr<ObserverQueue>> queues;
};

Globals& globals() {
  // Never destroyed: storages may outlive static destruction order.
  static Globals* g = new Globals;
  return *g;
}

}  // namespace

std::int64_t memory_budget_for_total(std::int64_t total) { return process_budget_for(total); }

void set_memory_budget(std::int64_t readahead, std::int64_t budget) {
  auto& g = globals();
  std::vector<std::shared_ptr<MemStorage>> live;
  {
    std::lock_guard lock(g.storage_mutex);
    g.readahead = readahead;
    for (auto& [key, weak] : g.storages)
      if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  // Done after the lock is released; the shared pointers in live keep each storage alive until its
  // turn.
  for (auto& s : live) s->set_readahead(readahead);
  g.budget.store(budget);
  // A raised or removed budget may make room at once, and no freed piece would announce it.
  wake_memory_observers();
}

void apply_memory_config(std::int64_t readahead, std::int64_t total, bool keep_head_softly) {
  set_memory_total(total);
  set_memory_budget(readahead, memory_budget_for_total(total));
  set_soft_keep_head(keep_head_softly);
}

std::int64_t memory_budget() { return globals().budget.load(); }

void set_memory_total(std::int64_t total) {
  globals().eviction_mark.store(total);
  // The spares sit on top of the payload the evictor holds near the total;
  // the budget's headroom above it is for pieces in flight, not for spares.
  set_spare_limit(total > 0 ? total + kMaxSpareBytes : 0);
}
std::int64_t eviction_mark() { return globals().eviction_mark.load(); }

void set_torrent_eviction_mark(std::int64_t cap) { globals().torrent_mark.store(cap); }
std::int64_t torrent_eviction_mark() { return globals().torrent_mark.load(); }

std::int64_t readahead_size() {
  auto& g = globals();
  std::lock_guard lock(g.storage_mutex);
  return g.readahead;
}

void set_soft_keep_head(bool on) { globals().soft_keep_head.store(on); }
bool soft_keep_head() { return globals().soft_keep_head.load(); }

std::int64_t bytes_in_use() { return globals().in_use.load(); }
void add_bytes_in_use(std::int64_t delta) { globals().in_use.fetch_add(delta); }

// Stamps are unique and rising, starting at 1, so of two pieces the one with the lower stamp was
// used longer ago, across torrents too.
std::uint64_t next_use_stamp() { return globals().use_clock.fetch_add(1) + 1; }

void register_storage(const StorageKey& key, const std::shared_ptr<MemStorage>& storage) {
  auto& g = globals();
  std::lock_guard lock(g.storage_mutex);
  // A later storage with the same key replaces the earlier entry, which is why unregister_storage
  // compares pointers before erasing.
  g.storages[key] = storage;
}

void unregister_storage(const StorageKey& key, const MemStorage* storage) {
  auto& g = globals();
  std::lock_guard lock(g.storage_mutex);
  const auto it = g.storages.find(key);
  if (it == g.storages.end()) return;
  const auto current = it->second.lock();
  // When a torrent is removed and added again, the new storage may register before the old one
  // unregisters; the old one must not erase the new entry. An expired entry is erased whoever
  // asks.
  if (current && current.get() != storage) return;
  g.storages.erase(it);
}

// Null means either that the key is unknown or that its storage is already gone.
std::shared_ptr<MemStorage> find_storage(const StorageKey& key) {
  auto& g = globals();
  std::lock_guard lock(g.storage_mutex);
  const auto it = g.storages.find(key);
  return it == g.storages.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<MemStorage>> live_storages() {
  auto& g = globals();
  std::vector<std::shared_ptr<MemStorage>> live;
  std::lock_guard lock(g.storage_mutex);
  for (auto& [key, weak] : g.storages)
    if (auto s = weak.lock()) live.push_back(std::move(s));
  return live;
}

void wake_all_storages() {
  for (auto& s : live_storages()) s->wake_waiters();
}

void register_observer_queue(const std::shared_ptr<ObserverQueue>& queue) {
  auto& g = globals();
  std::lock_guard lock(g.observer_mutex);
  g.queues.push_back(queue);
}

void unregister_observer_queue(const ObserverQueue* queue) {
  auto& g = globals();
  std::lock_guard lock(g.observer_mutex);
  std::erase_if(g.queues, [queue](const auto& q) { return q.get() == queue; });
}

bool observers_waiting() {
  auto& g = globals();
  std::vector<std::shared_ptr<ObserverQueue>> queues;
  {
    std::lock_guard lock(g.observer_mutex);
    queues = g.queues;
  }
  for (auto& q : queues) {
    std::lock_guard lock(q->mutex);
    if (q->closed) continue;
    // Observers whose connection has gone no longer count as waiting.
    for (auto& w : q->waiting)
      if (!w.expired()) return true;
  }
  return false;
}

// Wakes every listed observer, not just as many as would fit; one that writes while memory is
// still short is listed again by async_write.
void wake_memory_observers(bool force) {
  auto& g = globals();
  const std::int64_t budget = g.budget.load();
  if (!force && budget > 0 && g.in_use.load() >= budget) return;
  std::vector<std::shared_ptr<ObserverQueue>> queues;
  {
    std::lock_guard lock(g.observer_mutex);
    queues = g.queues;
  }
  for (auto& q : queues) {
    // Posted under the queue's mutex: the destructor closes the queue under
    // it, so the io_context is still alive here.
    std::lock_guard lock(q->mutex);
    if (q->closed || q->waiting.empty()) continue;
    auto taken = std::make_shared<std::vector<std::weak_ptr<lt::disk_observer>>>();
    // Swapping empties the list, so an observer is resumed once per listing and new arrivals go
    // into a fresh list.
    taken->swap(q->waiting);
    boost::asio::post(q->executor, [q, taken] {
      {
        std::lock_guard inner(q->mutex);
        if (q->closed) return;
      }
      // Runs without the queue's mutex, because on_disk may lead to another async_write, which
      // takes that mutex to list the observer again.
      for (auto& w : *taken)
        if (auto o = w.lock()) o->on_disk();
    });
  }
}

}  // namespace cv::engine

#pragma once
// Process-wide state of the in-memory disk backend, shared by every engine
// in the process: the payload budget, the bytes held, the storage map and the
// disk observers that wait for memory.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <libtorrent/disk_observer.hpp>
#include <libtorrent/io_context.hpp>

#include "storage/storage_key.hpp"

namespace cv::engine {

class MemStorage;

// The observers of one MemDiskIO that were told "exceeded" and wait for
// on_disk, run on that instance's network io_context.
struct ObserverQueue {
  explicit ObserverQueue(lt::io_context& ioc) : executor(ioc) {}
  lt::io_context& executor;
  std::mutex mutex;
  std::vector<std::weak_ptr<lt::disk_observer>> waiting;
  bool closed = false;
};

// Budget from the configured total: process_budget_for (config/limits_patch).
std::int64_t memory_budget_for_total(std::int64_t total);

void set_memory_budget(std::int64_t readahead, std::int64_t budget);
// At engine start: read-ahead and the budget for mem_total_mb, and the
// soft-keep-head switch, from the configuration.
void apply_memory_config(std::int64_t readahead, std::int64_t total, bool soft_keep_head);
std::int64_t memory_budget();
std::int64_t readahead_size();
void set_soft_keep_head(bool on);
bool soft_keep_head();

// The configured total the evictor brings the payload back to: a new piece
// beyond it asks for an eviction pass at once (0 or less: never), and spare
// piece buffers stay within it plus the spare cap.
void set_memory_total(std::int64_t total);
std::int64_t eviction_mark();
// The per-torrent cap: a new piece of a torrent holding more asks for an
// eviction pass at once too, so evicted buffers come back a few at a time
// for the next pieces instead of a second's worth at the next tick.
void set_torrent_eviction_mark(std::int64_t cap);
std::int64_t torrent_eviction_mark();

std::int64_t bytes_in_use();
void add_bytes_in_use(std::int64_t delta);

// Process-wide last-use clock for eviction order.
std::uint64_t next_use_stamp();

void register_storage(const StorageKey& key, const std::shared_ptr<MemStorage>& storage);
// Erases the key's entry unless it names another storage that is still alive.
void unregister_storage(const StorageKey& key, const MemStorage* storage);
std::shared_ptr<MemStorage> find_storage(const StorageKey& key);
std::vector<std::shared_ptr<MemStorage>> live_storages();
void wake_all_storages();

void register_observer_queue(const std::shared_ptr<ObserverQueue>& queue);
void unregister_observer_queue(const ObserverQueue* queue);
bool observers_waiting();
// Resumes waiting observers once bytes in use are below the budget, or
// regardless of it when `force` (a bounded wait so writes always progress).
void wake_memory_observers(bool force = false);

}  // namespace cv::engine

// MemStorage's refetch bookkeeping: evicted pieces that libtorrent still
// counts as had, fetched again by the peer plugin while readers stream.
#include <libtorrent/hasher.hpp>

#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"

namespace cv::engine {

// A refetched piece can have all its blocks and still be corrupt, so it is held back until
// finish_refetch matches the hash and erases its refetch_ entry.
bool MemStorage::serves(const PiecePtr& piece, int index) const {
  std::lock_guard lock(mutex_);
  return piece && piece->complete() && refetch_.count(index) == 0;
}

// Walks only the evicted pieces inside the range: with unforgotten_ {2, 5, 9}, first 3 and last 8,
// just piece 5 is added. hash_of runs with mutex_ held, so it must not call back into this
// storage.
bool MemStorage::want_refetch(int first, int last,
                              const std::function<lt::sha1_hash(int)>& hash_of) {
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (auto it = unforgotten_.lower_bound(first); it != unforgotten_.end() && *it <= last; ++it) {
      // A piece already wanted does not count as added, so repeating a call posts no second job
      // and returns false.
      if (refetch_.count(*it) != 0) continue;
      refetch_.emplace(*it, hash_of(*it));
      added = true;
    }
  }
  // kick() takes mutex_ itself, so it has to run after the block above has released it.
  if (added) kick();
  return added;
}

std::vector<int> MemStorage::refetch_wanted() {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  out.reserve(refetch_.size());
  for (const auto& [i, hash] : refetch_) {
    (void)hash;
    out.push_back(i);
  }
  return out;
}

bool MemStorage::refetching(int index) {
  std::lock_guard lock(mutex_);
  return refetch_.count(index) != 0;
}

WriteResult MemStorage::write_refetch_block(int index, int offset, const char* data, int length) {
  std::lock_guard lock(mutex_);
  if (refetch_.count(index) == 0) return WriteResult::dropped;
  const auto& slot = slots_[static_cast<std::size_t>(index)];
  // A verified buffer may be in a reader's hands, so its bytes must not change any more.
  if (slot && slot->verified) return WriteResult::dropped;
  return write_block_locked(index, offset, data, length);
}

MemStorage::RefetchOutcome MemStorage::finish_refetch(int index) {
  PiecePtr held;
  lt::sha1_hash expected;
  {
    std::lock_guard lock(mutex_);
    const auto want = refetch_.find(index);
    if (closed_ || want == refetch_.end()) return RefetchOutcome::not_wanted;
    held = slots_[static_cast<std::size_t>(index)];
    if (!held || !held->complete()) return RefetchOutcome::incomplete;
    expected = want->second;
  }
  // Only the network thread writes a refetch piece, and it is the caller.
  const lt::sha1_hash got = lt::hasher(held->data.get(), held->length).final();
  bool dropped = false;
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    const auto want = refetch_.find(index);
    // The lock was released while hashing, so the storage may have closed or the slot changed. The
    // result counts only if the hashed buffer is still the one in the slot.
    if (closed_ || want == refetch_.end() || slots_[static_cast<std::size_t>(index)] != held)
      return RefetchOutcome::not_wanted;
    if (got == expected) {
      // Must be set before take_wakes_locked, which picks the wake-ups whose piece is verified.
      held->verified = true;
      held->sha1 = got;
      held->block_hashes.clear();
      held->hash_cached = false;
      held->last_use = next_use_stamp();
      refetch_.erase(want);
      wakes = take_wakes_locked(false);
    } else {
      // The refetch_ entry stays, so write_refetch_block goes on accepting blocks for another
      // attempt.
      drop_slot_locked(index);
      unforgotten_.insert(index);
      dropped = true;
    }
    absent_generation_.fetch_add(1);
  }
  if (dropped) {
    wake_memory_observers();
    return RefetchOutcome::corrupt;
  }
  cond_.notify_all();
  // Fired without the lock, since a wake-up may call back into this storage.
  fire(std::move(wakes));
  return RefetchOutcome::verified;
}

std::vector<int> MemStorage::absent_pieces() {
  std::lock_guard lock(mutex_);
  std::vector<int> out(unforgotten_.begin(), unforgotten_.end());
  for (const auto& [i, hash] : refetch_) {
    (void)hash;
    // A piece can be in both sets, as after a corrupt refetch. With unforgotten_ {3, 7} and
    // refetch_ {5, 7} the result is 3, 7, 5: no duplicates, but not sorted.
    if (unforgotten_.count(i) == 0) out.push_back(i);
  }
  return out;
}

bool MemStorage::absent(int index) {
  std::lock_guard lock(mutex_);
  return unforgotten_.count(index) != 0 || refetch_.count(index) != 0;
}

void MemStorage::set_network_post(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(mutex_);
  if (!closed_) network_post_ = std::move(post);
}

void MemStorage::set_network_job(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (!closed_) network_job_ = std::move(job);
}

void MemStorage::kick() {
  std::function<void(std::function<void()>)> post;
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    post = network_post_;
    job = network_job_;
  }
  // Does nothing until both callbacks are set. Posting from copies keeps mutex_ free for the job.
  if (post && job) post(std::move(job));
}

}  // namespace cv::engine

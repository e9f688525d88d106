/*
 * Keeps one torrent's pieces as shared buffers in a slot per piece, and tracks which are written,
 * verified, kept or inside a reader's window. Writes create and fill slots, verification makes
 * them evictable and wakes waiting readers, and eviction empties them but remembers the indexes
 * until they are taken for forgetting. One mutex guards this state; methods ending in _locked
 * expect it to be held. Callbacks and process-wide wake-ups run after it is released, so they can
 * call back in. Once closed, the storage takes no more data and hands out no pieces.
 */
#include "storage/mem_storage.hpp"

#include <algorithm>
#include <cstring>

#include "storage/mem_globals.hpp"
#include "storage/reader_windows.hpp"

namespace cv::engine {

MemStorage::MemStorage(const lt::file_storage& files, const StorageKey& key, StopFlag stop)
    : files_(files), key_(key), stop_(std::move(stop)) {
  // At least 1, so the divisions by it below cannot divide by zero.
  piece_length_ = std::max(1, files_.piece_length());
  num_pieces_ = std::max(0, files_.num_pieces());
  total_size_ = files_.total_size();
  slots_.resize(static_cast<std::size_t>(num_pieces_));
  ever_verified_.resize(static_cast<std::size_t>(num_pieces_));
  // Splits each pad file into ranges per piece. With a piece length of 1000, a pad of 700 bytes at
  // offset 2500 becomes 500 bytes at 500 in piece 2 and 200 bytes at 0 in piece 3.
  for (const lt::file_index_t f : files_.file_range()) {
    if (!files_.pad_file_at(f)) continue;
    std::int64_t offset = files_.file_offset(f);
    std::int64_t left = files_.file_size(f);
    while (left > 0) {
      const int piece = static_cast<int>(offset / piece_length_);
      const int in_piece = static_cast<int>(offset % piece_length_);
      const int part = static_cast<int>(std::min<std::int64_t>(left, piece_length_ - in_piece));
      if (valid(piece)) pad_ranges_[piece].emplace_back(in_piece, part);
      offset += part;
      left -= part;
    }
  }
}

// Takes back whatever this storage still adds to the process-wide counts; skipping that would
// shrink the budget for the other torrents for good.
MemStorage::~MemStorage() {
  fire(take_wakes_locked(true));
  count_open_readers(-reader_count_);
  count_kept_bytes(-kept_bytes_);
  if (bytes_held_ > 0) {
    add_bytes_in_use(-bytes_held_);
    wake_memory_observers();
  }
}

// Only the last piece may be short: 2500 bytes in pieces of 1000 make three, the last 2500 - 2 *
// 1000 = 500 long. An invalid index gives 0, which makes write_block drop the data.
int MemStorage::piece_size(int index) const {
  if (!valid(index)) return 0;
  if (index < num_pieces_ - 1) return piece_length_;
  return static_cast<int>(total_size_ - static_cast<std::int64_t>(num_pieces_ - 1) * piece_length_);
}

// Needs a valid index and an empty slot; replacing a piece here would leave its bytes counted.
// Blocks made up wholly of padding are marked written at once, since peers do not send them and
// the piece could otherwise never complete.
PiecePtr MemStorage::create_piece_locked(int index) {
  auto piece = std::make_shared<Piece>(piece_size(index));
  bytes_held_ += piece->length;
  add_bytes_in_use(piece->length);
  const auto pads = pad_ranges_.find(index);
  if (pads != pad_ranges_.end()) {
    for (const auto& [offset, length] : pads->second)
      std::memset(piece->data.get() + offset, 0, static_cast<std::size_t>(length));
    for (int b = 0; b < piece->block_count(); ++b) {
      if (pad_block(index, b)) {
        piece->written[static_cast<std::size_t>(b)] = true;
        ++piece->blocks_written;
      }
    }
  }
  // The piece is resident again, so it must not be forgotten as an evicted one. The generation
  // moves only if no refetch of it is under way.
  if (unforgotten_.erase(index) != 0 && refetch_.count(index) == 0) absent_generation_.fetch_add(1);
  slots_[static_cast<std::size_t>(index)] = piece;
  return piece;
}

// Adds up how much of the block the pad ranges overlap. For block 1 of 16384 bytes, a pad at 20000
// of length 12768 covers 12768, so the block still waits for data; a pad at 16384 of length 16384
// covers it all.
bool MemStorage::pad_block(int index, int block) const {
  const auto pads = pad_ranges_.find(index);
  if (pads == pad_ranges_.end()) return false;
  const int begin = block * kBlockSize;
  const int end = std::min(piece_size(index), begin + kBlockSize);
  int covered = 0;
  for (const auto& [offset, length] : pads->second)
    covered += std::max(0, std::min(end, offset + length) - std::max(begin, offset));
  return end > begin && covered == end - begin;
}

WriteResult MemStorage::write_block(int index, int offset, const char* data, int length) {
  std::lock_guard lock(mutex_);
  return write_block_locked(index, offset, data, length);
}

WriteResult MemStorage::write_block_locked(int index, int offset, const char* data, int length) {
  if (length <= 0 || closed_ || offset < 0 || !valid(index)) return WriteResult::dropped;
  // Summed in 64 bits, so a large offset cannot overflow past the check.
  if (static_cast<std::int64_t>(offset) + length > piece_size(index)) return WriteResult::dropped;
  auto& slot = slots_[static_cast<std::size_t>(index)];
  WriteResult result = WriteResult::into_existing;
  if (!slot) {
    create_piece_locked(index);
    result = WriteResult::created;
  }
  // slot is a reference into slots_, so it already sees the piece that create_piece_locked stored.
  Piece& piece = *slot;
  std::memcpy(piece.data.get() + offset, data, static_cast<std::size_t>(length));
  piece.last_use = next_use_stamp();
  piece.hash_cached = false;
  // Counts each block once, so a block sent twice does not complete the piece early. Any block the
  // range touches is marked whole; callers must pass full blocks, apart from the short one at a
  // piece's end.
  for (int b = offset / kBlockSize; b <= (offset + length - 1) / kBlockSize; ++b) {
    if (piece.written[static_cast<std::size_t>(b)]) continue;
    piece.written[static_cast<std::size_t>(b)] = true;
    ++piece.blocks_written;
  }
  return result;
}

PiecePtr MemStorage::piece_for_read(int index) {
  std::lock_guard lock(mutex_);
  if (closed_ || !valid(index)) return nullptr;
  auto& slot = slots_[static_cast<std::size_t>(index)];
  // Reading refreshes the stamp, which moves the piece to the back of the eviction order.
  if (slot) slot->last_use = next_use_stamp();
  return slot;
}

PiecePtr MemStorage::piece_for_hash(int index) {
  std::lock_guard lock(mutex_);
  if (closed_ || !valid(index)) return nullptr;
  auto& slot = slots_[static_cast<std::size_t>(index)];
  // Hashing is no use: a recheck hashes every resident piece, and stamping
  // them would make a torrent just rechecked look freshly read.
  if (!slot && pad_ranges_.count(index) != 0) {
    create_piece_locked(index);
    slot->last_use = next_use_stamp();
  }
  return slot;
}

// Locked because writes change the block count under the same mutex; a null piece is not complete.
bool MemStorage::is_complete(const PiecePtr& piece) const {
  std::lock_guard lock(mutex_);
  return piece && piece->complete();
}

void MemStorage::remember_hash(int index, const PiecePtr& held, const lt::sha1_hash& sha1,
                               const std::vector<lt::sha256_hash>& blocks) {
  std::lock_guard lock(mutex_);
  // While the pool was hashing, the piece may have been evicted and fetched anew. Comparing the
  // buffer itself, not just the index, keeps the old hash off the new piece.
  if (closed_ || !valid(index) || slots_[static_cast<std::size_t>(index)] != held) return;
  held->sha1 = sha1;
  held->block_hashes = blocks;
  held->hash_cached = true;
}

bool MemStorage::cached_hash(int index, lt::sha1_hash& sha1,
                             std::vector<lt::sha256_hash>& blocks) {
  std::lock_guard lock(mutex_);
  if (closed_ || !valid(index)) return false;
  const auto& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot || !slot->verified || !slot->hash_cached) return false;
  sha1 = slot->sha1;
  blocks = slot->block_hashes;
  return true;
}

// Both the lasting record and the resident piece are marked. ever_verified_ stays set when the
// piece is evicted, so it tells what was once good, not what is in memory.
void MemStorage::mark_verified(int index) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !valid(index)) return;
    ever_verified_[static_cast<std::size_t>(index)] = true;
    if (auto& slot = slots_[static_cast<std::size_t>(index)]) slot->verified = true;
    wakes = take_wakes_locked(false);
  }
  cond_.notify_all();
  fire(std::move(wakes));
}

bool MemStorage::ever_verified(int first, int last) const {
  std::lock_guard lock(mutex_);
  if (first < 0 || last >= num_pieces_ || first > last) return false;
  return std::all_of(ever_verified_.begin() + first, ever_verified_.begin() + last + 1,
                     [](bool v) { return v; });
}

// Both ends are included, and pieces evicted since still count. A range that is reversed or out of
// bounds gives 0.
int MemStorage::verified_count(int first, int last) const {
  std::lock_guard lock(mutex_);
  if (first < 0 || last >= num_pieces_ || first > last) return 0;
  return static_cast<int>(std::count(ever_verified_.begin() + first, ever_verified_.begin() + last + 1, true));
}

// Only the storage's reference goes: a reader or hash job still holding the piece keeps the buffer
// alive, although its bytes are no longer counted. Callers wake memory observers once they have
// released the mutex.
void MemStorage::drop_slot_locked(int index) {
  auto& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot) return;
  bytes_held_ -= slot->length;
  add_bytes_in_use(-slot->length);
  slot.reset();
}

void MemStorage::clear_piece(int index) {
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || !valid(index)) return;
    evict_last_.erase(index);
    dropped = slots_[static_cast<std::size_t>(index)] != nullptr;
    drop_slot_locked(index);
  }
  if (dropped) wake_memory_observers();
}

void MemStorage::close() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    // Set under the same lock that empties the slots, so no write can slip in between and create a
    // piece that nobody would drop.
    closed_ = true;
    wakes = take_wakes_locked(true);
    for (int i = 0; i < num_pieces_; ++i) drop_slot_locked(i);
    unforgotten_.clear();
    refetch_.clear();
    network_job_ = nullptr;
    network_post_ = nullptr;
  }
  cond_.notify_all();
  fire(std::move(wakes));
  wake_memory_observers();
}

bool MemStorage::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool MemStorage::holds_all_verified(const lt::typed_bitfield<lt::piece_index_t>& have) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Looks at what is resident now, not at ever_verified_: an evicted piece fails the test, and so
  // does a set bit beyond the last piece. An empty bitfield passes.
  for (int i = 0; i < have.size(); ++i) {
    if (!have.get_bit(lt::piece_index_t(i))) continue;
    if (!valid(i)) return false;
    const auto& slot = slots_[static_cast<std::size_t>(i)];
    if (!slot || !slot->verified) return false;
  }
  return true;
}

bool MemStorage::any_resident() {
  std::lock_guard lock(mutex_);
  return bytes_held_ > 0;
}

void MemStorage::add_reader() {
  std::lock_guard lock(mutex_);
  ++reader_count_;
  count_open_readers(1);
}

void MemStorage::set_reader_position(std::uint64_t reader, int piece) {
  std::lock_guard lock(mutex_);
  reader_positions_[reader] = piece;
}

// Two readers on the same piece yield its index twice.
std::vector<int> MemStorage::reader_pieces() const {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  out.reserve(reader_positions_.size());
  for (const auto& [id, piece] : reader_positions_) {
    (void)id;
    out.push_back(piece);
  }
  return out;
}

// Kept pieces belong to all readers together, so they are released only when the last one leaves.
// With soft keep on they become evictable but go last, and a fresh stamp puts them behind older
// pieces of that group.
void MemStorage::remove_reader(std::uint64_t reader) {
  std::lock_guard lock(mutex_);
  reader_positions_.erase(reader);
  if (reader_count_ > 0) count_open_readers(-1);
  if (--reader_count_ > 0) return;
  reader_count_ = 0;
  if (soft_keep_head()) {
    for (const int index : keep_) {
      if (!valid(index)) continue;
      evict_last_.insert(index);
      if (auto& slot = slots_[static_cast<std::size_t>(index)]) slot->last_use = next_use_stamp();
    }
  }
  keep_.clear();
  count_kept_bytes(-kept_bytes_);
  kept_bytes_ = 0;
}

void MemStorage::keep_range(int first, int last) {
  std::lock_guard lock(mutex_);
  std::int64_t added = 0;
  for (int i = std::max(first, 0); i <= last && i < num_pieces_; ++i) {
    // Overlapping ranges count once: keeping 0 to 3 and then 2 to 5 adds four pieces and then two.
    // Sizes count whether or not the piece is resident.
    if (keep_.insert(i).second) added += piece_size(i);
    evict_last_.erase(i);
  }
  kept_bytes_ += added;
  count_kept_bytes(added);
}

// Returns the piece once it is readable, or null on close, stop, cancel, deadline or a bad index.
// Readiness is tested first, so a piece that is already there is returned even after the deadline.
PiecePtr MemStorage::wait_piece(int index, int step_ms, const std::function<bool()>& cancel,
                                std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!valid(index)) return nullptr;
  while (!closed_) {
    if (PiecePtr piece = readable_locked(index)) return piece;
    if (stopping()) break;
    if (cancel) {
      // cancel is foreign code and may take its own locks or call back here, so it runs unlocked;
      // closed_ is read again because it can change meanwhile.
      lock.unlock();
      const bool cancelled = cancel();
      lock.lock();
      if (cancelled || closed_) break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // step_ms bounds how long a cancel or stop can go unnoticed. With 250 ms left and a step of
    // 100, undisturbed waits last 100, 100 and about 50 ms.
    cond_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                             deadline - now, std::chrono::milliseconds(step_ms)));
  }
  return nullptr;
}

int MemStorage::window_ahead() const { return window_ahead_pieces(readahead_.load(), piece_length_); }

// The window runs from one piece behind the reader to one past its read-ahead: at piece 10 with 4
// ahead it is 9 to 15. It is computed in 64 bits so that large values do not wrap.
bool MemStorage::in_reader_window_locked(int index) const {
  const std::int64_t ahead = window_ahead();
  for (const auto& [id, e] : reader_positions_) {
    (void)id;
    if (index >= static_cast<std::int64_t>(e) - 1 && index <= e + ahead + 1) return true;
  }
  return false;
}

// Lists incomplete pieces that no reader needs: kept ones and those in a window are left out. The
// flag tells a partly written piece from an absent one.
std::vector<MissingPiece> MemStorage::missing_pieces(int first, int last) {
  std::lock_guard lock(mutex_);
  std::vector<MissingPiece> out;
  if (closed_) return out;
  for (int i = std::max(first, 0); i <= last && i < num_pieces_; ++i) {
    const auto& slot = slots_[static_cast<std::size_t>(i)];
    if (slot && slot->complete()) continue;
    if (keep_.count(i) != 0 || in_reader_window_locked(i)) continue;
    out.push_back({i, slot != nullptr});
  }
  return out;
}

void MemStorage::linger_window(const ClosedWindow& window) {
  constexpr std::size_t kMaxClosedWindows = 16;
  std::lock_guard lock(mutex_);
  if (closed_ || window.last < window.first) return;
  closed_windows_.push_back(window);
  // The list is bounded, and when it is full the oldest entry goes first.
  if (closed_windows_.size() > kMaxClosedWindows) closed_windows_.erase(closed_windows_.begin());
}

std::vector<ClosedWindow> MemStorage::take_closed_windows(std::chrono::steady_clock::time_point now,
                                                          bool all) {
  std::lock_guard lock(mutex_);
  std::vector<ClosedWindow> out;
  // Compacts in place: windows that stay move forward over those taken out, in their old order,
  // and the leftover tail is then erased.
  auto keep = closed_windows_.begin();
  for (auto& w : closed_windows_) {
    if (all || w.until <= now)
      out.push_back(w);
    else
      *keep++ = w;
  }
  closed_windows_.erase(keep, closed_windows_.end());
  return out;
}

// True for a piece whose blocks are all here but which has not been marked verified; pieces being
// refetched are left out.
bool MemStorage::complete_unverified(int index) {
  std::lock_guard lock(mutex_);
  if (closed_ || !valid(index)) return false;
  const auto& slot = slots_[static_cast<std::size_t>(index)];
  return slot && slot->complete() && !slot->verified && refetch_.count(index) == 0;
}

// True only for the first caller per file until release_tail_file, so just one of several readers
// gets the claim.
bool MemStorage::register_tail_file(int file) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  return tail_files_.insert(file).second;
}

void MemStorage::release_tail_file(int file) {
  std::lock_guard lock(mutex_);
  tail_files_.erase(file);
}

// Waiters test their conditions again after waking, so waking them without a new piece is
// harmless; this lets them notice a raised stop flag early.
void MemStorage::wake_waiters() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    wakes = take_wakes_locked(true);
  }
  cond_.notify_all();
  fire(std::move(wakes));
}

std::int64_t MemStorage::bytes_held() const {
  std::lock_guard lock(mutex_);
  return bytes_held_;
}

// Unverified pieces are never evictable, as they are still being filled or checked.
bool MemStorage::evictable_locked(int index) const {
  const auto& slot = slots_[static_cast<std::size_t>(index)];
  return slot && slot->verified && keep_.count(index) == 0 && !in_reader_window_locked(index);
}

std::vector<EvictionCandidate> MemStorage::candidate_list() {
  std::lock_guard lock(mutex_);
  std::vector<EvictionCandidate> out;
  if (closed_) return out;
  for (int i = 0; i < num_pieces_; ++i) {
    if (!evictable_locked(i)) continue;
    const auto& slot = slots_[static_cast<std::size_t>(i)];
    out.push_back({slot->last_use, i, slot->length, evict_last_.count(i) != 0});
  }
  return out;
}

// Picks least recently used pieces first, soft-kept ones last, until their sizes reach amount. For
// 5 bytes and pieces of 4 it picks two, so it may overshoot by less than one piece.
std::vector<int> MemStorage::eviction_candidates(std::int64_t amount) {
  auto list = candidate_list();
  std::sort(list.begin(), list.end(), [](const EvictionCandidate& a, const EvictionCandidate& b) {
    if (a.evict_last != b.evict_last) return !a.evict_last;
    return a.last_use < b.last_use;
  });
  std::vector<int> out;
  std::int64_t sum = 0;
  for (const auto& c : list) {
    if (sum >= amount) break;
    out.push_back(c.index);
    sum += c.length;
  }
  return out;
}

std::int64_t MemStorage::evict(const std::vector<int>& indexes, std::vector<int>& evicted) {
  std::int64_t freed = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return 0;
    for (const int i : indexes) {
      // The candidates were chosen under an earlier lock and a reader may have moved since, so
      // each is tested again. An index listed twice is skipped the second time, its slot being
      // empty by then.
      if (!valid(i) || !evictable_locked(i)) continue;
      evict_last_.erase(i);
      freed += slots_[static_cast<std::size_t>(i)]->length;
      drop_slot_locked(i);
      unforgotten_.insert(i);
      evicted.push_back(i);
    }
    if (!evicted.empty()) absent_generation_.fetch_add(1);
  }
  if (freed > 0) wake_memory_observers();
  return freed;
}

std::vector<int> MemStorage::take_unforgotten() {
  std::lock_guard lock(mutex_);
  // A refetch under way is given up: the recheck makes libtorrent fetch the
  // piece itself, and a partial buffer it does not know of would never fill.
  std::set<int> out_set(unforgotten_.begin(), unforgotten_.end());
  for (const auto& [i, hash] : refetch_) {
    (void)hash;
    const auto& slot = slots_[static_cast<std::size_t>(i)];
    if (slot && !slot->verified) drop_slot_locked(i);
    // A refetched piece that has been verified stays resident and must not be forgotten, so only
    // empty slots are added.
    if (!slots_[static_cast<std::size_t>(i)]) out_set.insert(i);
  }
  refetch_.clear();
  refetch_unreachable_.store(false);
  unforgotten_.clear();
  absent_generation_.fetch_add(1);
  return {out_set.begin(), out_set.end()};
}

// Takes back indexes that take_unforgotten handed out. A piece that has become resident in the
// meantime is skipped, so the set names only absent pieces.
void MemStorage::restore_unforgotten(const std::vector<int>& indexes) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  for (const int i : indexes)
    if (valid(i) && !slots_[static_cast<std::size_t>(i)]) unforgotten_.insert(i);
}

std::size_t MemStorage::unforgotten_count() {
  std::lock_guard lock(mutex_);
  return unforgotten_.size();
}

bool MemStorage::any_unforgotten(int first, int last) {
  std::lock_guard lock(mutex_);
  // The first index at or after first decides: with 3 and 9 in the set, the range 4 to 8 finds 9,
  // which lies beyond it, so the answer is false.
  const auto it = unforgotten_.lower_bound(first);
  return it != unforgotten_.end() && *it <= last;
}

}  // namespace cv::engine

namespace cv::engine {

// Counts readers added and not yet removed, including one that has not set a position and so has
// no window.
int MemStorage::reader_count() const {
  std::lock_guard lock(mutex_);
  return reader_count_;
}

}  // namespace cv::engine

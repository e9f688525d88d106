#pragma once
// The payload of one torrent in memory: one buffer per piece, created on the
// first write, with the bookkeeping that streaming and eviction need (block
// bits, verified flags, last use, reader windows, keep sets). Never calls
// into libtorrent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <libtorrent/bitfield.hpp>
#include <libtorrent/file_storage.hpp>

#include "peers/known_peers.hpp"
#include "storage/piece.hpp"
#include "storage/storage_key.hpp"

namespace cv::engine {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

enum class WriteResult { dropped, into_existing, created };

struct EvictionCandidate {
  std::uint64_t last_use = 0;
  int index = 0;
  int length = 0;
  bool evict_last = false;
};

// The window a closed reader had raised, kept wanted until `until`.
struct ClosedWindow {
  int first = 0;
  int last = -1;
  std::chrono::steady_clock::time_point until{};
};

struct MissingPiece {
  int index = 0;
  bool has_buffer = false;  // partly written: lowering it to 0 would strand the buffer
};

class MemStorage {
 public:
  MemStorage(const lt::file_storage& files, const StorageKey& key, StopFlag stop);
  ~MemStorage();
  MemStorage(const MemStorage&) = delete;
  MemStorage& operator=(const MemStorage&) = delete;

  const lt::file_storage& files() const { return files_; }
  const StorageKey& key() const { return key_; }
  int piece_length() const { return piece_length_; }
  int num_pieces() const { return num_pieces_; }
  std::int64_t total_size() const { return total_size_; }
  int piece_size(int index) const;
  // A block that lies wholly in pad files: zeros, never fetched.
  bool pad_block(int index, int block) const;
  bool stopping() const { return stop_ && stop_->load(); }

  // libtorrent side.
  WriteResult write_block(int piece, int offset, const char* data, int length);
  PiecePtr piece_for_read(int piece);
  PiecePtr piece_for_hash(int piece);
  // Block bits change under the lock; ask through it.
  bool is_complete(const PiecePtr& piece) const;
  void remember_hash(int piece, const PiecePtr& held, const lt::sha1_hash& sha1,
                     const std::vector<lt::sha256_hash>& blocks);
  // The hash of a verified piece as hashed before; false when unknown.
  bool cached_hash(int piece, lt::sha1_hash& sha1, std::vector<lt::sha256_hash>& blocks);
  void mark_verified(int piece);
  // Whether libtorrent verified every piece of [first, last] at least once
  // since this storage was created (evicted ones included).
  bool ever_verified(int first, int last) const;
  int verified_count(int first, int last) const;
  void clear_piece(int piece);
  void close();
  bool is_closed() const;
  // True when every piece set in `have` is here and verified.
  bool holds_all_verified(const lt::typed_bitfield<lt::piece_index_t>& have);
  bool any_resident();

  // Readers.
  void add_reader();
  void set_reader_position(std::uint64_t reader, int piece);
  void remove_reader(std::uint64_t reader);
  // The piece each open reader reads (or waits on) now.
  std::vector<int> reader_pieces() const;
  void keep_range(int first, int last);
  PiecePtr wait_piece(int piece, int step_ms, const std::function<bool()>& cancel,
                      std::chrono::steady_clock::time_point deadline);
  std::vector<MissingPiece> missing_pieces(int first, int last);
  void linger_window(const ClosedWindow& window);
  // Closed windows whose grace ended by `now` (every one when `all`), removed.
  std::vector<ClosedWindow> take_closed_windows(std::chrono::steady_clock::time_point now, bool all);
  bool complete_unverified(int piece);
  // Whether libtorrent may hand the piece to a peer or a reader: all its
  // blocks are here and it is not a refetch still waiting for its hash.
  bool serves(const PiecePtr& piece, int index) const;
  // The tail of a file is registered once per storage.
  bool register_tail_file(int file);
  void release_tail_file(int file);
  // Wakes blocked waiters and fires every armed wake-up (the engine stops).
  void wake_waiters();
  // Wake-ups of readers that wait without a thread. The piece when a reader
  // may read it now (its use stamped); else `wake` is armed for `reader`
  // and null comes back. A reader has at most one: arming again fires the
  // one before. Each armed wake-up is called exactly once, outside the lock:
  // when its piece can be read, when the storage closes or wakes every
  // waiter, or when its reader disarms it.
  PiecePtr piece_or_arm(int piece, std::uint64_t reader, std::function<void()> wake);
  // The piece when a reader may read it now, else null; arms nothing.
  PiecePtr readable_piece(int piece);
  void disarm(std::uint64_t reader);
  std::size_t armed_wakes() const;
  void set_readahead(std::int64_t bytes) { readahead_.store(bytes); }
  std::int64_t readahead() const { return readahead_.load(); }
  // The pieces past its own that each open reader keeps now (the read-ahead,
  // or less when many readers share the payload total: storage/reader_windows).
  int window_ahead() const;

  // Evictor.
  std::int64_t bytes_held() const;
  std::vector<int> eviction_candidates(std::int64_t amount);
  std::vector<EvictionCandidate> candidate_list();
  std::int64_t evict(const std::vector<int>& indexes, std::vector<int>& evicted);

  // Evicted pieces that libtorrent still counts as had, until they are
  // forgotten in one batch.
  std::vector<int> take_unforgotten();
  void restore_unforgotten(const std::vector<int>& indexes);
  std::size_t unforgotten_count();
  bool any_unforgotten(int first, int last);
  std::uint64_t forget_generation() const { return forget_generation_.load(); }
  int reader_count() const;
  // Where this torrent's peers can be dialled again: a forget drops every
  // connection, and a seed does not come back by itself.
  KnownPeers& known_peers() { return known_peers_; }
  const KnownPeers& known_peers() const { return known_peers_; }
  void bump_forget_generation() { forget_generation_.fetch_add(1); }
  // The torrent was added with every v2 piece layer (a whole .torrent), so
  // libtorrent never asks peers for them: see storage/v2_recheck.
  void set_piece_layers_given(bool on) { piece_layers_given_.store(on); }
  bool piece_layers_given() const { return piece_layers_given_.load(); }

  // Refetch: evicted pieces a reader wants back while libtorrent still
  // counts them as had are fetched again by the peer plugin and checked
  // against their SHA-1 here. Any of [first, last] still evicted is added
  // with its hash; true when one was.
  bool want_refetch(int first, int last, const std::function<lt::sha1_hash(int)>& hash_of);
  std::vector<int> refetch_wanted();
  bool refetching(int piece);
  // Written only while the piece is wanted for a refetch.
  WriteResult write_refetch_block(int piece, int offset, const char* data, int length);
  enum class RefetchOutcome { incomplete, verified, corrupt, not_wanted };
  // Once every block is in: the hash decides. A corrupt piece is dropped and
  // counts as evicted again (still wanted).
  RefetchOutcome finish_refetch(int piece);
  // Pieces libtorrent counts as had that cannot be served (evicted or still
  // being fetched again), and a counter that moves whenever that set does.
  std::vector<int> absent_pieces();
  bool absent(int piece);
  std::uint64_t absent_generation() const { return absent_generation_.load(); }
  // Set by the peer plugin while some wanted piece is held by no connected
  // peer (a seed drops a new connection from a torrent that looks complete).
  void set_refetch_unreachable(bool on) { refetch_unreachable_.store(on); }
  bool refetch_unreachable() const { return refetch_unreachable_.load(); }
  // The network thread's job that fetches refetch pieces and tells peers
  // about absent ones; `post` runs a job on that thread (set by the disk
  // backend), `job` is set by the peer plugin. kick() posts the job.
  void set_network_post(std::function<void(std::function<void()>)> post);
  void set_network_job(std::function<void()> job);
  void kick();

 private:
  bool valid(int piece) const { return piece >= 0 && piece < num_pieces_; }
  PiecePtr create_piece_locked(int piece);
  WriteResult write_block_locked(int piece, int offset, const char* data, int length);
  bool in_reader_window_locked(int piece) const;
  bool evictable_locked(int piece) const;
  void drop_slot_locked(int piece);
  PiecePtr readable_locked(int piece);
  // Takes the wake-ups of pieces readable now (all of them when `all`).
  std::vector<std::function<void()>> take_wakes_locked(bool all);
  static void fire(std::vector<std::function<void()>> wakes);

  const lt::file_storage files_;
  const StorageKey key_;
  const StopFlag stop_;
  int piece_length_ = 1;
  int num_pieces_ = 0;
  std::int64_t total_size_ = 0;
  std::map<int, std::vector<std::pair<int, int>>> pad_ranges_;
  std::atomic<std::int64_t> readahead_{0};
  std::atomic<std::uint64_t> forget_generation_{0};
  std::atomic<std::uint64_t> absent_generation_{0};
  std::atomic<bool> refetch_unreachable_{false};
  std::atomic<bool> piece_layers_given_{false};

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<PiecePtr> slots_;
  std::vector<bool> ever_verified_;
  std::int64_t bytes_held_ = 0;
  bool closed_ = false;
  int reader_count_ = 0;
  std::int64_t kept_bytes_ = 0;  // of keep_, counted in the readers' shared total
  std::map<std::uint64_t, int> reader_positions_;
  std::set<int> keep_;
  std::set<int> evict_last_;
  std::set<int> tail_files_;
  std::set<int> unforgotten_;
  std::map<int, lt::sha1_hash> refetch_;
  std::function<void(std::function<void()>)> network_post_;
  std::function<void()> network_job_;
  KnownPeers known_peers_;
  std::vector<ClosedWindow> closed_windows_;
  struct ArmedWake {
    int piece = 0;
    std::function<void()> wake;
  };
  std::map<std::uint64_t, ArmedWake> wakes_;
};

using StoragePtr = std::shared_ptr<MemStorage>;

}  // namespace cv::engine

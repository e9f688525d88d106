#pragma once
// One open stream on one file of a torrent: turns reads into piece deadlines
// and priorities, tells the storage where it stands so its window is not
// evicted, keeps the file's head (and tail) while open, and lowers what it
// passed. Calls on one reader must not overlap.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "config/config.hpp"
#include "registry/entry.hpp"
#include "storage/mem_storage.hpp"

namespace cv::engine {

// Lowers the missing pieces of [first, last] that no open reader watches,
// leaving [skip_first, skip_last] alone.
void lower_window(const lt::torrent_handle& handle, MemStorage& storage, int first, int last,
                  int skip_first = 0, int skip_last = -1);
// Lowers the windows of closed readers whose grace period ended.
void lower_closed_windows(const lt::torrent_handle& handle, MemStorage& storage);

class Reader {
 public:
  using Consumer = std::function<bool(const char* data, std::int64_t size)>;
  using CancelCheck = std::function<bool()>;

  // None when the storage is missing or closed, there is no metadata yet or
  // the file index (0-based) is outside the torrent. start_offset is already
  // clamped to 0 or more by the caller.
  static std::shared_ptr<Reader> open(EntryPtr entry, StoragePtr storage, int file_index,
                                      bool keep_tail, const Config& config,
                                      std::int64_t start_offset);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Hands at most one contiguous chunk (at most one piece, at most 1 MiB) to
  // the consumer; its answer, or false when nothing could be delivered.
  // Blocks up to the read limit (120 s) for the data.
  bool read(std::int64_t offset, std::int64_t length, const Consumer& consumer,
            const CancelCheck& cancel);

  enum class Attempt {
    delivered,  // the consumer took a chunk
    refused,    // the consumer said no
    not_ready,  // the data is not here yet (`wake` armed when given)
    ended,      // bad range, closed, stopping, cancelled or out of time
  };
  // The same read without blocking: what a waiting read does in one slice.
  // Successive attempts at one piece are one wait (the read limit counts
  // from the first) while they come at most 5 s apart.
  Attempt attempt(std::int64_t offset, std::int64_t length, const Consumer& consumer,
                  const CancelCheck& cancel, std::function<void()> wake);
  void raise(int piece, std::int64_t consumed);
  void lower();

  std::uint64_t id() const { return id_; }
  std::int64_t file_size() const { return file_size_; }
  const std::string& path() const { return path_; }
  int first_piece() const { return first_piece_; }
  int last_piece() const { return last_piece_; }

 private:
  Reader() = default;
  bool stopping() const;
  void touch_entry();
  void redial_if_unserved(int piece);
  void move_to(int piece, std::int64_t at);
  // What a wait does once a second without its piece; true when the piece
  // turned out to be complete and is now marked verified.
  bool nudge(int piece, std::int64_t at);

  EntryPtr entry_;
  lt::torrent_handle handle_;
  std::shared_ptr<const lt::torrent_info> metadata_;
  StoragePtr storage_;
  std::int64_t deadline_bytes_ = 0;
  std::int64_t readahead_bytes_ = 0;
  std::uint64_t id_ = 0;
  std::int64_t file_offset_ = 0;
  std::int64_t file_size_ = 0;
  std::string path_;
  int first_piece_ = 0;
  int last_piece_ = 0;
  int current_piece_ = -1;
  std::int64_t start_offset_ = -1;
  int position_ = -1;
  int highest_raised_ = -1;
  int tail_start_ = -1;
  int tail_file_ = -1;
  std::uint64_t forget_generation_seen_ = 0;
  std::chrono::steady_clock::time_point last_redial_{};
  // The wait for a piece that has not come, over attempts.
  int wait_piece_ = -1;
  bool wait_forgot_ = false;
  std::chrono::steady_clock::time_point wait_began_{};
  std::chrono::steady_clock::time_point wait_nudged_{};
  std::chrono::steady_clock::time_point wait_seen_{};
};

}  // namespace cv::engine

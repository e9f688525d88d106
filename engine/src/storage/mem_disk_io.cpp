/*
 * Serves libtorrent's disk interface from buffers in memory. A storage index leads through a
 * locked table to a storage object that does the piece bookkeeping; reads and writes copy bytes on
 * the calling thread, while hashing goes to a thread pool. Results come back through handlers
 * posted to the network io_context, so no handler runs inside the call that received it. Writes
 * also steer memory use: a new buffer may ask for eviction, and over the budget the caller's
 * observer is queued until room appears. Shutdown has a fixed order, because pool threads must not
 * post into an io_context that is going away.
 */
#include "storage/mem_disk_io.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_request.hpp>

#include "storage/memory_pressure.hpp"
#include "storage/piece_pool.hpp"
#include "storage/torrent_key.hpp"

namespace cv::engine {
namespace {

// The answer for bytes that are not in memory: an end-of-file read error, with file index -1
// because no particular file is to blame.
lt::storage_error not_available() {
  lt::storage_error e;
  e.ec = boost::asio::error::eof;
  e.file(lt::file_index_t(-1));
  e.operation = lt::operation_t::file_read;
  return e;
}

}  // namespace

// At least one pool thread is made even for a hash_threads of 0 or less, since hash jobs would
// otherwise never run.
MemDiskIO::MemDiskIO(lt::io_context& ioc, int hash_threads, StopFlag stop)
    : ioc_(ioc),
      stop_(std::move(stop)),
      observers_(std::make_shared<ObserverQueue>(ioc)),
      pool_(static_cast<std::size_t>(std::max(1, hash_threads))) {
  register_observer_queue(observers_);
}

// Entry points are shut before the state behind them goes. The gate stops storages from posting,
// and closing the queue under its mutex makes wake-ups already posted return without calling an
// observer. The pool is joined before the table is cleared, because its jobs use this object to
// post their handlers.
MemDiskIO::~MemDiskIO() {
  close_post_gate();
  unregister_observer_queue(observers_.get());
  {
    std::lock_guard lock(observers_->mutex);
    observers_->closed = true;
    observers_->waiting.clear();
  }
  pool_.stop();
  pool_.join();
  std::lock_guard lock(mutex_);
  table_.clear();
}

template <class F>
void MemDiskIO::post_handler(F&& f) {
  boost::asio::post(ioc_, std::forward<F>(f));
}

template <class F>
void MemDiskIO::run_job(F&& f) {
  // After abort() the pool has been joined and would not run new work, so the job runs here; its
  // handler is still posted, not called inline.
  if (aborted_) {
    f();
    return;
  }
  boost::asio::post(pool_, std::forward<F>(f));
}

StoragePtr MemDiskIO::storage_at(lt::storage_index_t index) const {
  const int i = static_cast<int>(index);
  std::lock_guard lock(mutex_);
  if (i < 0 || i >= static_cast<int>(table_.size())) return nullptr;
  return table_[static_cast<std::size_t>(i)];
}

// Builds the storage and makes it reachable in two ways: by index for libtorrent's calls, and by
// key in the process-wide map for code such as on_piece_finished. The returned holder calls
// remove_torrent when it is destroyed.
lt::storage_holder MemDiskIO::new_torrent(lt::storage_params const& p,
                                          std::shared_ptr<void> const& torrent) {
  const StorageKey key = storage_key_of_torrent(torrent, p.info_hash);
  auto storage = std::make_shared<MemStorage>(p.files, key, stop_);
  storage->set_readahead(readahead_size());
  // Network jobs of the storage run here until the session aborts the disk.
  storage->set_network_post([gate = post_gate_, &ioc = ioc_](std::function<void()> job) {
    // The storage can outlive this object, so the callback shares ownership of the gate and looks
    // at it before touching ioc. Posting under the gate's mutex means close_post_gate cannot
    // return while a post is half done; a job that arrives later is dropped.
    std::lock_guard lock(gate->mutex);
    if (gate->open) boost::asio::post(ioc, std::move(job));
  });
  int index = 0;
  {
    std::lock_guard lock(mutex_);
    // Freed indexes are reused and the table never shrinks, so the indexes of other torrents stay
    // valid. After removing index 1 of 3, the next torrent gets 1 again, not 3.
    if (!free_slots_.empty()) {
      index = free_slots_.back();
      free_slots_.pop_back();
      table_[static_cast<std::size_t>(index)] = storage;
    } else {
      index = static_cast<int>(table_.size());
      table_.push_back(storage);
    }
  }
  register_storage(key, storage);
  return lt::storage_holder(lt::storage_index_t(index), *this);
}

// The storage is moved out under the lock and closed after it, because close() runs callbacks that
// may call back into this class. An index that is out of range or already removed does nothing, so
// a slot cannot enter free_slots_ twice.
void MemDiskIO::remove_torrent(lt::storage_index_t index) {
  StoragePtr storage;
  {
    std::lock_guard lock(mutex_);
    const int i = static_cast<int>(index);
    if (i >= 0 && i < static_cast<int>(table_.size()) && table_[static_cast<std::size_t>(i)]) {
      storage = std::move(table_[static_cast<std::size_t>(i)]);
      table_[static_cast<std::size_t>(i)].reset();
      free_slots_.push_back(i);
    }
  }
  if (!storage) return;
  unregister_storage(storage->key(), storage.get());
  storage->close();  // wakes memory observers and the storage's waiters
}

void MemDiskIO::async_read(
    lt::storage_index_t storage, lt::peer_request const& r,
    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
    lt::disk_job_flags_t) {
  const auto s = storage_at(storage);
  // Holding the piece by shared pointer keeps its buffer alive during the copy, even if it is
  // evicted meanwhile.
  const PiecePtr piece = s ? s->piece_for_read(static_cast<int>(r.piece)) : nullptr;
  // The piece's bytes are immutable once complete; reading outside the
  // storage's lock is safe while we hold the piece.
  if (piece && s->serves(piece, static_cast<int>(r.piece)) && r.start >= 0 && r.length > 0 &&
      static_cast<std::int64_t>(r.start) + r.length <= piece->length) {
    char* buf = new char[static_cast<std::size_t>(r.length)];
    std::memcpy(buf, piece->data.get() + r.start, static_cast<std::size_t>(r.length));
    // The holder takes ownership of buf and gives it back through free_disk_buffer, which is why
    // that must use delete[] to match new char[] here.
    post_handler([this, h = std::move(handler), buf, len = r.length] {
      h(lt::disk_buffer_holder(*this, buf, len), lt::storage_error());
    });
    return;
  }
  post_handler([h = std::move(handler)] { h(lt::disk_buffer_holder(), not_available()); });
}

// Copies the block at once, so buf need not outlive the call. Returns true to tell libtorrent to
// stop sending until the observer's on_disk is called. The handler reports success whatever
// write_block returned; a piece that is absent as a result is answered with a zero hash in
// async_hash.
bool MemDiskIO::async_write(lt::storage_index_t storage, lt::peer_request const& r,
                            char const* buf, std::shared_ptr<lt::disk_observer> o,
                            std::function<void(lt::storage_error const&)> handler,
                            lt::disk_job_flags_t) {
  const auto s = storage_at(storage);
  const WriteResult written = s ? s->write_block(static_cast<int>(r.piece), r.start, buf, r.length)
                                : WriteResult::dropped;
  post_handler([h = std::move(handler)] { h(lt::storage_error()); });
  if (written == WriteResult::created) {
    const int size = s->piece_size(static_cast<int>(r.piece));
    // Left out after abort, since run_job would then do this work on the network thread.
    if (!aborted_) run_job([size] { warm_spare_buffers(size); });
    // Only a new buffer raises the byte counts, so the marks are compared only then. A mark of 0
    // or less switches its check off.
    const std::int64_t mark = eviction_mark();
    const std::int64_t torrent_mark = torrent_eviction_mark();
    if ((mark > 0 && bytes_in_use() > mark) || (torrent_mark > 0 && s->bytes_held() > torrent_mark))
      signal_memory_pressure();
  }

  const std::int64_t budget = memory_budget();
  if (budget <= 0 || bytes_in_use() < budget) return false;
  // Pieces already begun are let through so they can finish, be verified
  // and become evictable; only new buffers wait for memory.
  if (written == WriteResult::into_existing) return false;
  if (!o || !observers_) return true;
  {
    std::lock_guard lock(observers_->mutex);
    if (!observers_->closed) {
      // Comparing with owner_before finds the same observer without locking the weak pointers, so
      // one that is over budget on several writes is listed once.
      const bool listed =
          std::any_of(observers_->waiting.begin(), observers_->waiting.end(),
                      [&](const std::weak_ptr<lt::disk_observer>& w) {
                        return !w.owner_before(o) && !o.owner_before(w);
                      });
      if (!listed) observers_->waiting.push_back(o);
    }
  }
  // Memory may have been freed between the first budget test and the listing, in which case that
  // wake-up missed this observer. Testing again after listing closes the gap; without it the
  // observer could wait with nothing left to wake it.
  if (bytes_in_use() < memory_budget()) {
    wake_memory_observers();
    return false;
  }
  return true;
}

void MemDiskIO::async_hash(lt::storage_index_t storage, lt::piece_index_t piece,
                           lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t flags,
                           std::function<void(lt::piece_index_t, lt::sha1_hash const&,
                                              lt::storage_error const&)> handler) {
  const auto s = storage_at(storage);
  const int index = static_cast<int>(piece);
  // The piece and its completeness are taken here, under the storage's lock, and the job then
  // works on the held buffer without it. The buffer stays alive even if the piece is evicted
  // before the job runs.
  PiecePtr held = s ? s->piece_for_hash(index) : nullptr;
  const bool complete = s && s->is_complete(held);
  int v2_size = 0;
  int v2_blocks = 0;
  if (s && !v2.empty()) {
    v2_size = s->files().piece_size2(piece);
    v2_blocks = s->files().blocks_in_piece2(piece);
  }
  // A recheck (sequential access) of a verified piece answers the hash it
  // had, so forgetting evicted pieces does not hash everything resident.
  const bool recheck = bool(flags & lt::disk_interface::sequential_access);
  run_job([this, s, held = std::move(held), v2, v2_size, v2_blocks, piece,
                            index, recheck, complete, h = std::move(handler)]() mutable {
    lt::sha1_hash sha1;
    std::vector<lt::sha256_hash> blocks;
    // A cached answer counts only if it has enough block hashes. A piece first hashed with an
    // empty v2 span has none stored, so a later call that wants them hashes again.
    const int wanted = std::min(static_cast<int>(v2.size()), v2_blocks);
    if (recheck && s && s->cached_hash(index, sha1, blocks) &&
        static_cast<int>(blocks.size()) >= wanted) {
      for (int b = 0; b < wanted; ++b) v2[b] = blocks[static_cast<std::size_t>(b)];
    } else if (complete) {
      const int count = std::min(static_cast<int>(v2.size()), v2_blocks);
      blocks.resize(static_cast<std::size_t>(std::max(0, count)));
      for (int b = 0; b < count; ++b) {
        const int begin = kBlockSize * b;
        // The last v2 block may be short: with 16384-byte blocks and a v2_size of 40000, the
        // lengths are 16384, 16384 and 7232.
        const int len = std::min(kBlockSize, v2_size - begin);
        if (len <= 0 || begin + len > held->length) break;
        blocks[static_cast<std::size_t>(b)] =
            lt::hasher256(held->data.get() + begin, len).final();
        v2[b] = blocks[static_cast<std::size_t>(b)];
      }
      sha1 = lt::hasher(held->data.get(), held->length).final();
      s->remember_hash(index, held, sha1, blocks);
    }
    // A missing or partial piece hashes as wrong (all zeros) instead of an
    // error: libtorrent pauses a torrent on a hash error, and during a
    // recheck it would take the error for a missing file.
    post_handler([h = std::move(h), piece, sha1] { h(piece, sha1, lt::storage_error()); });
  });
}

// Hashes a single v2 block. An offset at or past v2_size gives a len of 0 or less and ends in the
// error answer, as does an absent piece; unlike async_hash, this reports an error along with the
// zero hash.
void MemDiskIO::async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset,
                            lt::disk_job_flags_t,
                            std::function<void(lt::piece_index_t, lt::sha256_hash const&,
                                               lt::storage_error const&)> handler) {
  const auto s = storage_at(storage);
  PiecePtr held = s ? s->piece_for_hash(static_cast<int>(piece)) : nullptr;
  const int v2_size = s ? s->files().piece_size2(piece) : 0;
  run_job([this, held = std::move(held), v2_size, piece, offset,
                            h = std::move(handler)]() mutable {
    const int len = std::min(kBlockSize, v2_size - offset);
    if (held && offset >= 0 && len > 0 && offset + len <= held->length) {
      const lt::sha256_hash hash = lt::hasher256(held->data.get() + offset, len).final();
      post_handler([h = std::move(h), piece, hash] { h(piece, hash, lt::storage_error()); });
      return;
    }
    post_handler(
        [h = std::move(h), piece] { h(piece, lt::sha256_hash(), not_available()); });
  });
}

// There are no files to move, so the call fails and hands the path back unchanged.
void MemDiskIO::async_move_storage(
    lt::storage_index_t, std::string p, lt::move_flags_t,
    std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler) {
  post_handler([h = std::move(handler), p = std::move(p)] {
    h(lt::status_t::fatal_disk_error, p,
      lt::storage_error(lt::error_code(boost::system::errc::operation_not_supported,
                                       lt::system_category())));
  });
}

void MemDiskIO::async_release_files(lt::storage_index_t, std::function<void()> handler) {
  if (handler) post_handler(std::move(handler));
}

void MemDiskIO::async_check_files(
    lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
    lt::aux::vector<std::string, lt::file_index_t>,
    std::function<void(lt::status_t, lt::storage_error const&)> handler) {
  // A have-bitfield is trusted only for pieces that are really here. Without
  // resume data (a recheck), resident pieces are worth a check: the others
  // hash as wrong and are fetched again.
  lt::status_t status = lt::status_t::no_error;
  if (const auto s = storage_at(storage)) {
    if (resume_data) {
      // An empty bitfield passes, so a fresh torrent added with resume data starts without a
      // check. One claimed piece that is absent or unverified is enough to force a full one.
      if (!s->holds_all_verified(resume_data->have_pieces)) status = lt::status_t::need_full_check;
    } else if (s->any_resident()) {
      status = lt::status_t::need_full_check;
    }
  }
  post_handler([h = std::move(handler), status] { h(status, lt::storage_error()); });
}

void MemDiskIO::async_stop_torrent(lt::storage_index_t, std::function<void()> handler) {
  if (handler) post_handler(std::move(handler));
}

void MemDiskIO::async_rename_file(
    lt::storage_index_t, lt::file_index_t index, std::string name,
    std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler) {
  post_handler([h = std::move(handler), index, name = std::move(name)] {
    h(name, index, lt::storage_error());
  });
}

// Frees nothing by itself: the buffers go when remove_torrent closes the storage.
void MemDiskIO::async_delete_files(lt::storage_index_t, lt::remove_flags_t,
                                   std::function<void(lt::storage_error const&)> handler) {
  post_handler([h = std::move(handler)] { h(lt::storage_error()); });
}

void MemDiskIO::async_set_file_priority(
    lt::storage_index_t, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
    std::function<void(lt::storage_error const&,
                       lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> handler) {
  post_handler([h = std::move(handler), prio = std::move(prio)]() mutable {
    h(lt::storage_error(), std::move(prio));
  });
}

// The buffer is dropped before the handler is posted, so blocks written after the handler runs
// start a fresh piece.
void MemDiskIO::async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                                  std::function<void(lt::piece_index_t)> handler) {
  if (const auto s = storage_at(storage)) s->clear_piece(static_cast<int>(index));
  post_handler([h = std::move(handler), index] { h(index); });
}

void MemDiskIO::update_stats_counters(lt::counters&) const {}

std::vector<lt::open_file_state> MemDiskIO::get_status(lt::storage_index_t) const { return {}; }

void MemDiskIO::abort(bool) {
  // The session tears its io_context down once the network thread runs out
  // of work: every hash completion must be queued there before that, and no
  // pool thread may post into it later. Joining drains the queued jobs (they
  // only hash and post); later jobs run inline on the network thread.
  if (aborted_) return;
  // Set before the join, so any job started from now on takes the inline path in run_job. A second
  // call returns early and does not join again.
  aborted_ = true;
  close_post_gate();
  pool_.join();
}

void MemDiskIO::close_post_gate() {
  std::lock_guard lock(post_gate_->mutex);
  post_gate_->open = false;
}

// Nothing is batched: each call has already posted its work.
void MemDiskIO::submit_jobs() {}

void MemDiskIO::settings_updated() {}

void MemDiskIO::free_disk_buffer(char* b) { delete[] b; }

lt::disk_io_constructor_type mem_disk_constructor(int hash_threads, StopFlag stop) {
  return [hash_threads, stop](lt::io_context& ioc, lt::settings_interface const&,
                              lt::counters&) -> std::unique_ptr<lt::disk_interface> {
    return std::make_unique<MemDiskIO>(ioc, hash_threads, stop);
  };
}

// Finds the storage by info hash in the process-wide map, not through a MemDiskIO, so it needs no
// instance. An alert that arrives after its torrent was removed finds no storage and is dropped.
void on_piece_finished(const lt::alert* alert) {
  const auto* finished = lt::alert_cast<lt::piece_finished_alert>(alert);
  if (!finished || !finished->handle.is_valid()) return;
  const auto storage = find_storage(storage_key_of(finished->handle.info_hashes()));
  if (storage) storage->mark_verified(static_cast<int>(finished->piece_index));
}

}  // namespace cv::engine

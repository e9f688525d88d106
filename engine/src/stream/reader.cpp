#include "stream/reader.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <libtorrent/torrent_status.hpp>

#include "log.hpp"
#include "peers/peer_refresh.hpp"
#include "storage/reader_windows.hpp"
#include "storage/unhave.hpp"

namespace cv::engine {
namespace {

constexpr std::int64_t kMaxChunk = 1048576;
constexpr auto kReadTimeout = std::chrono::seconds(120);
constexpr int kWaitStepMs = 250;
constexpr auto kRedialGap = std::chrono::seconds(5);
// After a failed uTP dial libtorrent dials the peer again over TCP within a
// second or so; a redial meanwhile would replace its entry with a fresh one
// that tries uTP first again, and a TCP-only seed would never be reached.
constexpr auto kDialFallback = std::chrono::seconds(3);
// A wait without its piece nudges the swarm this often.
constexpr auto kNudgeGap = std::chrono::seconds(1);
// Attempts further apart than this are separate waits: the earlier one was
// given up.
constexpr auto kWaitResumeGap = std::chrono::seconds(5);
// A refetch of an evicted piece that has not come in this time gives way to
// a recheck.
constexpr auto kRefetchPatience = std::chrono::seconds(6);
// A player closes and reopens at a seek; the closed window stays wanted this
// long so the swarm stays interested (libtorrent leaves slow start at "not
// interested" and then waits for its once-a-second rate update).
constexpr auto kClosedWindowGrace = std::chrono::seconds(3);

// The piece a reader waits on comes first, from any reader: its deadline
// makes it top priority; the rest of its deadline window, the file's tail
// and its readahead are picked after every reader's current piece.
constexpr lt::download_priority_t kNextPriority{6};
constexpr lt::download_priority_t kAheadPriority{5};

std::atomic<std::uint64_t> g_reader_ids{0};

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A partly written piece keeps a low priority instead of 0: at 0 it would
// never complete, and an unverified buffer can never be evicted.
lt::download_priority_t passed_priority(const MissingPiece& m) {
  return m.has_buffer ? lt::low_priority : lt::dont_download;
}

}  // namespace

void lower_window(const lt::torrent_handle& handle, MemStorage& storage, int first, int last,
                  int skip_first, int skip_last) {
  if (first < 0 || last < first || storage.stopping()) return;
  try {
    for (const auto& m : storage.missing_pieces(first, last)) {
      if (m.index >= skip_first && m.index <= skip_last) continue;
      handle.reset_piece_deadline(lt::piece_index_t(m.index));
      handle.piece_priority(lt::piece_index_t(m.index), passed_priority(m));
    }
  } catch (const std::exception& e) {
    engine_debug_log(std::string("stream: lower: ") + e.what());
  }
}

void lower_closed_windows(const lt::torrent_handle& handle, MemStorage& storage) {
  for (const auto& w : storage.take_closed_windows(std::chrono::steady_clock::now(), false))
    lower_window(handle, storage, w.first, w.last);
}

std::shared_ptr<Reader> Reader::open(EntryPtr entry, StoragePtr storage, int file_index,
                                     bool keep_tail, const Config& config,
                                     std::int64_t start_offset) {
  if (!entry || !storage || storage->is_closed()) return nullptr;
  // Handle and metadata are set once, before a stream can be opened.
  auto metadata = entry->metadata;
  if (!metadata || !metadata->is_valid()) return nullptr;
  const lt::file_storage& files = metadata->files();
  if (file_index < 0 || file_index >= files.num_files()) return nullptr;

  std::shared_ptr<Reader> r(new Reader());
  r->entry_ = entry;
  r->handle_ = entry->handle;
  r->metadata_ = metadata;
  r->storage_ = storage;
  r->deadline_bytes_ = config.deadline_mb;
  r->readahead_bytes_ = config.readahead_mb;
  r->id_ = g_reader_ids.fetch_add(1) + 1;
  const lt::file_index_t f(file_index);
  r->file_offset_ = files.file_offset(f);
  r->file_size_ = files.file_size(f);
  r->path_ = files.file_path(f, "");
  const std::int64_t L = storage->piece_length();
  r->first_piece_ = static_cast<int>(r->file_offset_ / L);
  r->last_piece_ = static_cast<int>(std::min<std::int64_t>(
      storage->num_pieces() - 1, (r->file_offset_ + std::max<std::int64_t>(r->file_size_, 1) - 1) / L));
  r->forget_generation_seen_ = storage->forget_generation();

  entry->active_readers.fetch_add(1);
  r->touch_entry();
  storage->add_reader();
  if (start_offset >= 0 && start_offset < r->file_size_)
    storage->set_reader_position(r->id_, static_cast<int>((r->file_offset_ + start_offset) / L));

  const std::int64_t head = config.head_keep_mb;
  if (head > 0 && r->file_size_ > 0)
    storage->keep_range(r->first_piece_, static_cast<int>((r->file_offset_ +
                                                           std::min(head, r->file_size_) - 1) / L));

  const std::int64_t tail = config.tail_mb;
  if (keep_tail && tail > 0 && tail * 8 <= r->file_size_ && storage->register_tail_file(file_index)) {
    r->tail_start_ = static_cast<int>((r->file_offset_ + r->file_size_ - tail) / L);
    storage->keep_range(r->tail_start_, r->last_piece_);
    r->tail_file_ = file_index;
  }
  return r;
}

Reader::~Reader() {
  if (!storage_) return;
  storage_->disarm(id_);
  if (tail_start_ >= 0 && tail_file_ >= 0) storage_->release_tail_file(tail_file_);
  storage_->remove_reader(id_);
  if (position_ >= 0 && position_ <= highest_raised_)
    storage_->linger_window(
        {position_, highest_raised_, std::chrono::steady_clock::now() + kClosedWindowGrace});
  entry_->active_readers.fetch_sub(1);
  touch_entry();
}

void Reader::touch_entry() { entry_->last_touch.store(now_secs()); }

bool Reader::stopping() const { return storage_->stopping(); }

void Reader::move_to(int p, std::int64_t a) {
  if (p != current_piece_) {
    storage_->set_reader_position(id_, p);
    const bool first = start_offset_ == -1;
    if (first) {
      start_offset_ = a;
      engine_trace_log("reader start piece " + std::to_string(p));
    }
    current_piece_ = p;
    raise(p, a - start_offset_);
    if (first) redial_if_unserved(p);
  } else if (storage_->forget_generation() != forget_generation_seen_) {
    // A recheck dropped libtorrent's deadlines: send them again.
    raise(p, a - start_offset_);
  }
}

bool Reader::torrent_failed() {
  try {
    const lt::torrent_status st = handle_.status(lt::status_flags_t{});
    if (st.errc) {
      torrent_error_ = st.errc.message();
      engine_log("stream: torrent " + entry_->hash + " stopped by an error: " + torrent_error_);
    }
  } catch (const std::exception& e) {
    engine_debug_log(std::string("stream: status: ") + e.what());
  }
  return !torrent_error_.empty();
}

bool Reader::nudge(int p, std::int64_t a) {
  if (torrent_failed()) return false;
  // No peer brought the piece back, or none has it: the recheck makes
  // libtorrent fetch it (and dial seeds again).
  const auto waited = std::chrono::steady_clock::now() - wait_began_;
  if (!wait_forgot_ && storage_->refetching(p) &&
      (waited >= kRefetchPatience ||
       (waited >= std::chrono::seconds(1) && storage_->refetch_unreachable()))) {
    wait_forgot_ = forget_evicted(handle_, *storage_);
    if (wait_forgot_) {
      engine_debug_log("stream: refetch of piece " + std::to_string(p) + " stalled");
      last_redial_ = std::chrono::steady_clock::now();  // the forget redialled
    }
  }
  // A lost piece-finished alert must not leave the piece unreadable.
  if (storage_->complete_unverified(p)) {
    try {
      if (handle_.have_piece(lt::piece_index_t(p))) {
        storage_->mark_verified(p);
        return true;
      }
    } catch (const std::exception& e) {
      engine_debug_log(std::string("stream: have_piece: ") + e.what());
    }
  }
  raise(p, a - start_offset_);
  redial_if_unserved(p);
  return false;
}

Reader::Attempt Reader::attempt(std::int64_t offset, std::int64_t length, const Consumer& consumer,
                                const CancelCheck& cancel, std::function<void()> wake) {
  if (offset < 0 || offset >= file_size_ || length <= 0) return Attempt::ended;
  const std::int64_t L = storage_->piece_length();
  const std::int64_t a = file_offset_ + offset;
  const int p = static_cast<int>(a / L);
  move_to(p, a);

  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  const bool new_wait = p != wait_piece_ || now - wait_seen_ > kWaitResumeGap;
  if (new_wait) {
    wait_piece_ = p;
    wait_forgot_ = false;
    wait_began_ = now;
    wait_nudged_ = now;
  }
  wait_seen_ = now;
  PiecePtr piece = storage_->readable_piece(p);
  if (!piece) {
    if (storage_->is_closed() || stopping() || (cancel && cancel())) return Attempt::ended;
    // A stopped torrent fetches nothing: the read ends instead of waiting.
    if (!torrent_error_.empty() || (new_wait && torrent_failed())) return Attempt::ended;
    if (now - wait_began_ >= kReadTimeout) {
      wait_piece_ = -1;
      return Attempt::ended;
    }
    if (now - wait_nudged_ >= kNudgeGap) {
      wait_nudged_ = now;
      nudge(p, a);
      if (!torrent_error_.empty()) return Attempt::ended;
    }
    piece = wake ? storage_->piece_or_arm(p, id_, std::move(wake)) : storage_->readable_piece(p);
    if (!piece) return Attempt::not_ready;
  }
  wait_piece_ = -1;
  if (a == start_offset_) engine_trace_log("reader first bytes piece " + std::to_string(p));

  const std::int64_t in_piece = a - static_cast<std::int64_t>(p) * L;
  const std::int64_t n = std::min({length, static_cast<std::int64_t>(piece->length) - in_piece,
                                   file_offset_ + file_size_ - a, kMaxChunk});
  if (n <= 0) return Attempt::ended;
  return consumer(piece->data.get() + in_piece, n) ? Attempt::delivered : Attempt::refused;
}

bool Reader::read(std::int64_t offset, std::int64_t length, const Consumer& consumer,
                  const CancelCheck& cancel) {
  // A blocking read's limit counts from its own start.
  wait_piece_ = -1;
  for (;;) {
    switch (attempt(offset, length, consumer, cancel, nullptr)) {
      case Attempt::delivered:
        return true;
      case Attempt::refused:
      case Attempt::ended:
        return false;
      case Attempt::not_ready:
        break;
    }
    const auto until = std::min(wait_began_ + kReadTimeout, wait_nudged_ + kNudgeGap);
    storage_->wait_piece(wait_piece_, kWaitStepMs, cancel, until);
  }
}

// A seed that closed the connection while nothing was wanted is not dialled
// again by libtorrent before its reconnect time (and never while the torrent
// counts as finished): when the piece is neither here nor on any connected
// peer, every peer the torrent can dial is dialled again, and the trackers
// asked for more. With no peer left that is every few seconds; dropping the
// peers still connected (they are dialled again too) and asking the
// trackers come at most once a minute.
void Reader::redial_if_unserved(int piece) {
  const auto now = std::chrono::steady_clock::now();
  if (stopping() || (last_redial_ != std::chrono::steady_clock::time_point{} &&
                     now - last_redial_ < kRedialGap))
    return;
  last_redial_ = now;
  try {
    if (handle_.have_piece(lt::piece_index_t(piece)) && !storage_->absent(piece)) return;
    const bool alone = handle_.status(lt::status_flags_t{}).num_peers == 0;
    if (!alone && connected_peer_has(handle_, piece)) return;
    auto& known = storage_->known_peers();
    if (dialling_known(handle_, known) || known.dial_failed_within(now, kDialFallback)) return;
    const bool turn = known.take_refresh_turn(now, kRefreshGap);
    if (!alone && !turn) return;
    const bool announce = turn && !handle_.trackers().empty();
    const std::size_t redialled = refresh_peers(handle_, known, announce);
    if (redialled > 0 || announce)
      engine_debug_log("stream: no peer has piece " + std::to_string(piece) + ", redialled " +
                       std::to_string(redialled) + (announce ? ", asked the trackers" : ""));
  } catch (const std::exception& e) {
    engine_debug_log(std::string("stream: redial: ") + e.what());
  }
}

void Reader::raise(int p, std::int64_t consumed) {
  const std::int64_t L = storage_->piece_length();
  const std::int64_t R = storage_->readahead() > 0 ? storage_->readahead() : readahead_bytes_;
  const std::int64_t W = std::min(R, std::max(consumed, deadline_bytes_));
  // No further than the window the storage keeps: a piece fetched past it
  // could be evicted before it is read.
  const std::int64_t ahead = window_ahead_pieces(R, L);
  const int K = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(1, deadline_bytes_ / L), ahead));
  const std::int64_t N = std::min<std::int64_t>(std::max<std::int64_t>(W / L, K), ahead);
  const int hi = static_cast<int>(std::min<std::int64_t>(last_piece_, p + N));
  std::vector<MissingPiece> behind;
  if (position_ >= 0 && position_ < p) behind = storage_->missing_pieces(position_, p - 1);
  // A jump back leaves the old piece and the rest of its deadline run ahead
  // of the new window with deadlines that are due by now, before the new
  // piece's: they lose them and stay wanted at readahead priority, after the
  // new window.
  int left_first = -1;
  int left_last = -1;
  if (position_ > p) {
    left_first = std::max(position_, hi + 1);
    left_last = std::min(last_piece_, position_ + K - 1);
  }
  const int tail = (tail_start_ >= 0 && tail_start_ > p) ? tail_start_ : -1;
  // Reading on with a window that shrank (more readers came): what it had
  // raised past the new one is lowered, not fetched only to be evicted.
  int shrunk_first = -1;
  int shrunk_last = -1;
  if (position_ >= 0 && position_ <= p && highest_raised_ > hi) {
    shrunk_first = hi + 1;
    shrunk_last = highest_raised_;
    highest_raised_ = hi;
  }
  position_ = p;
  highest_raised_ = std::max(highest_raised_, hi);
  tail_start_ = -1;
  if (stopping()) return;

  // Evicted pieces that libtorrent still counts as had would never be
  // fetched by it: the peer plugin fetches them again over the live
  // connections (their SHA-1 checks them); without v1 hashes they are
  // forgotten by a recheck.
  if (storage_->any_unforgotten(p, hi) || (tail >= 0 && storage_->any_unforgotten(tail, last_piece_))) {
    if (metadata_->info_hashes().has_v1()) {
      const auto hash_of = [this](int i) { return metadata_->hash_for_piece(lt::piece_index_t(i)); };
      storage_->want_refetch(p, hi, hash_of);
      if (tail >= 0) storage_->want_refetch(tail, last_piece_, hash_of);
    } else {
      forget_evicted(handle_, *storage_);
    }
  }
  forget_generation_seen_ = storage_->forget_generation();

  // A new window makes closed ones stale: lowered first, their deadlines
  // gone, so the first new deadline cancels the requests queued for them.
  for (const auto& w : storage_->take_closed_windows(std::chrono::steady_clock::now(), true))
    lower_window(handle_, *storage_, w.first, w.last, p, hi);
  lower_window(handle_, *storage_, shrunk_first, shrunk_last);

  try {
    const auto& h = handle_;
    for (const auto& m : behind) {
      h.reset_piece_deadline(lt::piece_index_t(m.index));
      h.piece_priority(lt::piece_index_t(m.index), passed_priority(m));
    }
    // A deadline makes its piece top priority: all but the pieces readers
    // wait on are set lower again.
    const std::vector<int> waited = storage_->reader_pieces();
    const auto lower_to = [&](int q, lt::download_priority_t prio) {
      if (std::find(waited.begin(), waited.end(), q) == waited.end())
        h.piece_priority(lt::piece_index_t(q), prio);
    };
    for (int q = left_first; q >= 0 && q <= left_last; ++q) {
      if (std::find(waited.begin(), waited.end(), q) != waited.end()) continue;
      if (h.have_piece(lt::piece_index_t(q))) continue;
      h.reset_piece_deadline(lt::piece_index_t(q));
      h.piece_priority(lt::piece_index_t(q), kAheadPriority);
    }
    int t = 100;
    for (int q = p; q <= hi && q != p + K; ++q, t += 100) {
      h.set_piece_deadline(lt::piece_index_t(q), t);
      if (q != p) lower_to(q, kNextPriority);
    }
    if (tail >= 0)
      for (int q = tail; q <= last_piece_; ++q) {
        h.set_piece_deadline(lt::piece_index_t(q), 300);
        lower_to(q, kNextPriority);
      }
    for (int q = p + K; q <= hi; ++q) lower_to(q, kAheadPriority);
  } catch (const std::exception& e) {
    engine_debug_log(std::string("stream: raise: ") + e.what());
  }
}

void Reader::lower() { lower_window(handle_, *storage_, position_, highest_raised_); }

}  // namespace cv::engine

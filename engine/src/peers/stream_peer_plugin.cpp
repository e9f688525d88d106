#include "peers/stream_peer_plugin.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "peers/wire.hpp"
#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"
#include "storage/memory_pressure.hpp"
#include "storage/storage_key.hpp"

namespace cv::engine {
namespace {

using Clock = std::chrono::steady_clock;

// A block asked for a refetch and not answered in this time is asked of
// another peer.
constexpr auto kAskTimeout = std::chrono::seconds(5);
constexpr std::size_t kMaxAsksPerPeer = 128;

class StreamTorrent;

struct Ask {
  int piece = 0;
  int start = 0;
  int length = 0;
  Clock::time_point sent{};
};

// Everything here runs on libtorrent's network thread.
class StreamPeer final : public lt::peer_plugin {
 public:
  StreamPeer(lt::peer_connection_handle pc, std::weak_ptr<StreamTorrent> torrent)
      : pc_(std::move(pc)), torrent_(std::move(torrent)) {}

  lt::string_view type() const override { return "cv_stream"; }

  // Runs after libtorrent filled in the handshake.
  void add_handshake(lt::entry& handshake) override {
    if (handshake.type() == lt::entry::dictionary_t) handshake.dict().erase("upload_only");
  }

  void on_connected() override;
  bool on_handshake(lt::span<char const> reserved) override {
    fast_ = reserved.size() >= 8 && (reserved[7] & 0x04) != 0;
    return true;
  }
  bool on_extension_handshake(lt::bdecode_node const& h) override;
  bool on_request(lt::peer_request const& r) override;
  bool on_piece(lt::peer_request const& r, lt::span<char const> buf) override;
  bool on_reject(lt::peer_request const& r) override;
  bool on_choke() override;
  bool on_unchoke() override;
  bool on_bitfield(lt::bitfield const&) override {
    pieces_known_ = true;
    return false;
  }
  bool on_have_all() override {
    pieces_known_ = true;
    return false;
  }
  bool on_have_none() override {
    pieces_known_ = true;
    return false;
  }
  void on_disconnect(lt::error_code const&) override;

  bool usable() const { return !gone_ && pieces_known_ && !pc_.is_disconnecting() && !pc_.in_handshake(); }
  bool offers(int piece) const {
    return usable() && refused_.count(piece) == 0 && asks_.size() < kMaxAsksPerPeer &&
           pc_.has_piece(lt::piece_index_t(piece));
  }
  bool has(int piece) const { return usable() && pc_.has_piece(lt::piece_index_t(piece)); }
  // Tracked here: the hooks run before libtorrent records a choke.
  bool choked() const { return peer_choked_; }
  std::size_t asks() const { return asks_.size(); }
  void refuse(int piece) { refused_.insert(piece); }

  void ask(int piece, int start, int length) {
    asks_.push_back({piece, start, length, Clock::now()});
    send(wire::request(piece, start, length));
  }
  // The peer unchokes only an interested peer; libtorrent is not interested
  // in a peer that has no piece it is missing.
  void want_unchoke() {
    if (sent_interest_ || pc_.is_interesting()) return;
    sent_interest_ = true;
    send(wire::interested());
  }
  void settle_interest(bool wanted) {
    if (wanted || !sent_interest_ || !asks_.empty() || !usable()) return;
    sent_interest_ = false;
    if (!pc_.is_interesting()) send(wire::not_interested());
  }
  // Asks older than the timeout, removed (the peer is not asked for their
  // pieces again until it unchokes anew).
  std::vector<Ask> take_late(Clock::time_point now);
  std::vector<Ask> take_all() {
    std::vector<Ask> out;
    out.swap(asks_);
    return out;
  }

  // Tells the peer which had pieces are absent (dont-have) and which came
  // back (have), when it speaks libtorrent's dont-have extension.
  void sync(MemStorage& storage, const std::vector<bool>& absent);
  void tell_absent(int piece);

 private:
  void send(const std::string& m) {
    if (!gone_ && !pc_.is_disconnecting()) pc_.send_buffer(m.data(), static_cast<int>(m.size()));
  }
  std::shared_ptr<StreamTorrent> torrent() const { return torrent_.lock(); }

  lt::peer_connection_handle pc_;
  std::weak_ptr<StreamTorrent> torrent_;
  bool fast_ = false;
  bool gone_ = false;
  bool pieces_known_ = false;
  bool sent_interest_ = false;
  bool peer_choked_ = true;
  int dont_have_id_ = 0;
  std::vector<Ask> asks_;
  std::set<int> refused_;
  std::vector<bool> told_absent_;
};

// Per torrent: its storage, the outgoing peers seen before its storage
// exists (a magnet connects before its metadata comes), and the refetch of
// evicted pieces a reader wants back while libtorrent still counts them as
// had (2.0.8 has no call that drops one had piece without a recheck, and a
// recheck drops every connection).
class StreamTorrent final : public lt::torrent_plugin,
                            public std::enable_shared_from_this<StreamTorrent> {
 public:
  explicit StreamTorrent(StorageKey key) : key_(key) {}
  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override;
  void tick() override;

  std::shared_ptr<MemStorage> storage_of() {
    auto s = storage_.lock();
    if (!s) {
      s = find_storage(key_);
      storage_ = s;
      if (s) {
        s->set_network_job([w = weak_from_this()] {
          if (const auto t = w.lock()) t->pump();
        });
      }
    }
    return s;
  }

  void remember(const lt::tcp::endpoint& ep) {
    constexpr std::size_t kMaxPending = 64;
    if (pending_.size() < kMaxPending) pending_.push_back(ep);
    if (storage_of()) flush();
  }

  // Sends what can be sent: absent-piece news to every peer, then block
  // requests for wanted refetch pieces.
  void pump();
  void sync_peer(StreamPeer& peer);
  void received(StreamPeer& peer, const lt::peer_request& r, lt::span<char const> buf);
  void requeue(const std::vector<Ask>& asks);

 private:
  enum class Block : std::uint8_t { need, asked, here };
  void flush() {
    if (const auto s = storage_of()) s->remember_peers(pending_);
    pending_.clear();
  }
  std::vector<std::shared_ptr<StreamPeer>> live_peers();
  StreamPeer* pick(int piece, const std::vector<std::shared_ptr<StreamPeer>>& peers);
  void sync_all(MemStorage& s, const std::vector<std::shared_ptr<StreamPeer>>& peers);
  std::vector<bool> absent_bits(MemStorage& s);

  StorageKey key_;
  std::weak_ptr<MemStorage> storage_;
  std::vector<lt::tcp::endpoint> pending_;
  std::vector<std::weak_ptr<StreamPeer>> peers_;
  std::map<int, std::vector<Block>> blocks_;
  std::uint64_t synced_generation_ = 0;
  bool synced_once_ = false;
};

void StreamPeer::on_connected() {
  const auto t = torrent();
  if (t && pc_.is_outgoing()) t->remember(pc_.remote());
}

bool StreamPeer::on_extension_handshake(lt::bdecode_node const& h) {
  if (const lt::bdecode_node m = h.dict_find_dict("m"))
    dont_have_id_ = static_cast<int>(m.dict_find_int_value("lt_donthave", 0));
  if (dont_have_id_ < 0 || dont_have_id_ > 255) dont_have_id_ = 0;
  // Our bitfield went out when the handshake completed, before this.
  if (const auto t = torrent()) t->sync_peer(*this);
  return true;
}

// A request for a piece libtorrent counts as had but that was evicted is
// refused here, before libtorrent's disk read would fail (it drops the peer
// after 100 failed reads).
bool StreamPeer::on_request(lt::peer_request const& r) {
  const auto t = torrent();
  const auto s = t ? t->storage_of() : nullptr;
  if (!s || !s->absent(static_cast<int>(r.piece))) return false;
  if (fast_) send(wire::reject(static_cast<int>(r.piece), r.start, r.length));
  tell_absent(static_cast<int>(r.piece));
  return true;
}

// libtorrent goes on with the block after this: it finds the piece had and
// only drops it from its own queue, counted as redundant.
bool StreamPeer::on_piece(lt::peer_request const& r, lt::span<char const> buf) {
  const int piece = static_cast<int>(r.piece);
  const auto it = std::find_if(asks_.begin(), asks_.end(), [&](const Ask& a) {
    return a.piece == piece && a.start == r.start && a.length == r.length;
  });
  if (it == asks_.end()) return false;
  asks_.erase(it);
  if (const auto t = torrent()) t->received(*this, r, buf);
  return false;
}

bool StreamPeer::on_reject(lt::peer_request const& r) {
  const int piece = static_cast<int>(r.piece);
  const auto it = std::find_if(asks_.begin(), asks_.end(), [&](const Ask& a) {
    return a.piece == piece && a.start == r.start && a.length == r.length;
  });
  if (it == asks_.end()) return false;
  const Ask ask = *it;
  asks_.erase(it);
  refused_.insert(piece);
  if (const auto t = torrent()) {
    t->requeue({ask});
    t->pump();
  }
  return true;
}

bool StreamPeer::on_choke() {
  // Without the fast extension a choke silently drops every request.
  peer_choked_ = true;
  sent_interest_ = false;
  const auto dropped = take_all();
  if (const auto t = torrent(); t && !dropped.empty()) {
    t->requeue(dropped);
    t->pump();
  }
  return false;
}

bool StreamPeer::on_unchoke() {
  peer_choked_ = false;
  refused_.clear();
  if (const auto t = torrent()) t->pump();
  return false;
}

void StreamPeer::on_disconnect(lt::error_code const&) {
  gone_ = true;
  const auto dropped = take_all();
  if (const auto t = torrent(); t && !dropped.empty()) t->requeue(dropped);
}

std::vector<Ask> StreamPeer::take_late(Clock::time_point now) {
  std::vector<Ask> late;
  auto keep = asks_.begin();
  for (auto& a : asks_) {
    if (now - a.sent >= kAskTimeout)
      late.push_back(a);
    else
      *keep++ = a;
  }
  asks_.erase(keep, asks_.end());
  for (const auto& a : late) {
    refused_.insert(a.piece);
    send(wire::cancel(a.piece, a.start, a.length));
  }
  return late;
}

void StreamPeer::sync(MemStorage& storage, const std::vector<bool>& absent) {
  if (dont_have_id_ == 0 || gone_ || pc_.is_disconnecting()) return;
  told_absent_.resize(absent.size(), false);
  for (std::size_t i = 0; i < absent.size(); ++i) {
    const int piece = static_cast<int>(i);
    if (absent[i] && !told_absent_[i]) {
      told_absent_[i] = true;
      send(wire::dont_have(dont_have_id_, piece));
    } else if (!absent[i] && told_absent_[i]) {
      told_absent_[i] = false;
      if (storage.serves(storage.piece_for_read(piece), piece)) send(wire::have(piece));
    }
  }
}

void StreamPeer::tell_absent(int piece) {
  if (dont_have_id_ == 0 || piece < 0) return;
  const auto t = torrent();
  const auto s = t ? t->storage_of() : nullptr;
  if (!s || piece >= s->num_pieces()) return;
  told_absent_.resize(static_cast<std::size_t>(s->num_pieces()), false);
  if (told_absent_[static_cast<std::size_t>(piece)]) return;
  told_absent_[static_cast<std::size_t>(piece)] = true;
  send(wire::dont_have(dont_have_id_, piece));
}

std::shared_ptr<lt::peer_plugin> StreamTorrent::new_connection(
    lt::peer_connection_handle const& pc) {
  auto peer = std::make_shared<StreamPeer>(pc, weak_from_this());
  peers_.push_back(peer);
  return peer;
}

std::vector<std::shared_ptr<StreamPeer>> StreamTorrent::live_peers() {
  std::vector<std::shared_ptr<StreamPeer>> out;
  auto keep = peers_.begin();
  for (auto& w : peers_) {
    if (auto p = w.lock()) {
      out.push_back(std::move(p));
      *keep++ = w;
    }
  }
  peers_.erase(keep, peers_.end());
  return out;
}

void StreamTorrent::tick() {
  if (!pending_.empty() && storage_of()) flush();
  const auto now = Clock::now();
  for (const auto& p : live_peers()) requeue(p->take_late(now));
  pump();
}

std::vector<bool> StreamTorrent::absent_bits(MemStorage& s) {
  std::vector<bool> bits(static_cast<std::size_t>(s.num_pieces()), false);
  for (const int i : s.absent_pieces())
    if (i >= 0 && i < s.num_pieces()) bits[static_cast<std::size_t>(i)] = true;
  return bits;
}

void StreamTorrent::sync_peer(StreamPeer& peer) {
  if (const auto s = storage_of()) peer.sync(*s, absent_bits(*s));
}

void StreamTorrent::sync_all(MemStorage& s, const std::vector<std::shared_ptr<StreamPeer>>& peers) {
  const std::uint64_t generation = s.absent_generation();
  if (synced_once_ && generation == synced_generation_) return;
  synced_once_ = true;
  synced_generation_ = generation;
  const auto bits = absent_bits(s);
  for (const auto& p : peers) p->sync(s, bits);
}

StreamPeer* StreamTorrent::pick(int piece, const std::vector<std::shared_ptr<StreamPeer>>& peers) {
  StreamPeer* best = nullptr;
  StreamPeer* choking = nullptr;
  for (const auto& p : peers) {
    if (!p->offers(piece)) continue;
    if (p->choked()) {
      if (!choking) choking = p.get();
      continue;
    }
    if (!best || p->asks() < best->asks()) best = p.get();
  }
  if (!best && choking) choking->want_unchoke();
  return best;
}

void StreamTorrent::pump() {
  const auto s = storage_of();
  if (!s || s->stopping() || s->is_closed()) return;
  const auto peers = live_peers();
  sync_all(*s, peers);
  const std::vector<int> wanted = s->refetch_wanted();
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first))
      ++it;
    else
      it = blocks_.erase(it);
  }
  bool unreachable = false;
  for (const int piece : wanted) {
    if (std::none_of(peers.begin(), peers.end(), [piece](const auto& p) { return p->has(piece); }))
      unreachable = true;
    const int size = s->piece_size(piece);
    auto& blocks = blocks_[piece];
    if (blocks.empty()) {
      blocks.assign(static_cast<std::size_t>((size + kBlockSize - 1) / kBlockSize), Block::need);
      for (std::size_t b = 0; b < blocks.size(); ++b)
        if (s->pad_block(piece, static_cast<int>(b))) blocks[b] = Block::here;
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b] != Block::need) continue;
      StreamPeer* peer = pick(piece, peers);
      if (!peer) break;
      const int start = static_cast<int>(b) * kBlockSize;
      peer->ask(piece, start, std::min(kBlockSize, size - start));
      blocks[b] = Block::asked;
    }
  }
  s->set_refetch_unreachable(unreachable);
  for (const auto& p : peers) p->settle_interest(!wanted.empty());
}

void StreamTorrent::received(StreamPeer& peer, const lt::peer_request& r,
                             lt::span<char const> buf) {
  const auto s = storage_of();
  const int piece = static_cast<int>(r.piece);
  const auto it = blocks_.find(piece);
  if (!s || it == blocks_.end() || r.start % kBlockSize != 0) return;
  const auto b = static_cast<std::size_t>(r.start / kBlockSize);
  if (b >= it->second.size() || static_cast<int>(buf.size()) != r.length) return;
  const WriteResult written = s->write_refetch_block(piece, r.start, buf.data(), r.length);
  if (written == WriteResult::dropped) return;
  // As for libtorrent's own writes: a new buffer past the mark asks for an
  // eviction pass now.
  if (written == WriteResult::created && eviction_mark() > 0 && bytes_in_use() > eviction_mark())
    signal_memory_pressure();
  it->second[b] = Block::here;
  // Pad blocks count as here from the start (the storage writes them).
  if (std::all_of(it->second.begin(), it->second.end(), [](Block x) { return x == Block::here; })) {
    switch (s->finish_refetch(piece)) {
      case MemStorage::RefetchOutcome::verified:
      case MemStorage::RefetchOutcome::not_wanted:
        blocks_.erase(it);
        break;
      case MemStorage::RefetchOutcome::corrupt:
        // Which peer sent the bad block is not known; the last one is not
        // asked for this piece again before it unchokes anew.
        it->second.assign(it->second.size(), Block::need);
        peer.refuse(piece);
        break;
      case MemStorage::RefetchOutcome::incomplete:
        it->second.assign(it->second.size(), Block::need);
        break;
    }
  }
  pump();
}

void StreamTorrent::requeue(const std::vector<Ask>& asks) {
  for (const auto& a : asks) {
    const auto it = blocks_.find(a.piece);
    if (it == blocks_.end()) continue;
    const auto b = static_cast<std::size_t>(a.start / kBlockSize);
    if (b < it->second.size() && it->second[b] == Block::asked) it->second[b] = Block::need;
  }
}

class StreamPlugin final : public lt::plugin {
 public:
  std::shared_ptr<lt::torrent_plugin> new_torrent(lt::torrent_handle const& handle,
                                                  lt::client_data_t) override {
    // info_hashes() reads the torrent directly: safe on the network thread.
    return std::make_shared<StreamTorrent>(storage_key_of(handle.info_hashes()));
  }
};

}  // namespace

std::shared_ptr<lt::plugin> stream_peer_plugin() { return std::make_shared<StreamPlugin>(); }

}  // namespace cv::engine

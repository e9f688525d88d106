/*
 * Refetches evicted pieces from connected peers and keeps those peers told which pieces are
 * absent. pump() drives it: it reads the wanted pieces from the storage, keeps a state per block
 * in blocks_ and asks peers for blocks marked need. received() stores each answer and closes a
 * piece once its blocks are all here, while requeue() turns lost asks back into need for a later
 * pump(). tick() retries on a timer, so a block whose peer went silent is asked again.
 */
#include "peers/stream_torrent.hpp"

#include <algorithm>

#include "storage/memory_pressure.hpp"

namespace cv::engine {

std::shared_ptr<lt::peer_plugin> StreamTorrent::new_connection(
    lt::peer_connection_handle const& pc) {
  // The peer gets a weak pointer and peers_ keeps one too, so neither side holds the other alive.
  // weak_from_this() needs this object to be owned by a shared_ptr already.
  auto peer = std::make_shared<StreamPeer>(pc, weak_from_this());
  peers_.push_back(peer);
  return peer;
}

// Compacts peers_ in place while locking it. The returned shared pointers keep the peers alive for
// the caller, which the raw pointers from pick() rely on.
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
  // flush() empties the list even when there is no storage, so the storage is checked first or the
  // endpoints would be lost.
  if (!pending_.empty() && storage_of()) flush();
  const auto now = std::chrono::steady_clock::now();
  // Before pump(), so a late block can go to another peer in the same tick; take_late() has
  // already barred the slow one from that piece.
  for (const auto& p : live_peers()) requeue(p->take_late(now));
  pump();
}

std::vector<bool> StreamTorrent::absent_bits(MemStorage& s) {
  std::vector<bool> bits(static_cast<std::size_t>(s.num_pieces()), false);
  for (const int i : s.absent_pieces())
    if (i >= 0 && i < s.num_pieces()) bits[static_cast<std::size_t>(i)] = true;
  return bits;
}

// Leaves synced_generation_ alone, since only this one peer has been told.
void StreamTorrent::sync_peer(StreamPeer& peer) {
  if (const auto s = storage_of()) peer.sync(*s, absent_bits(*s));
}

void StreamTorrent::sync_all(MemStorage& s, const std::vector<std::shared_ptr<StreamPeer>>& peers) {
  const std::uint64_t generation = s.absent_generation();
  // An unchanged generation means no news to send. synced_once_ lets the first call through even
  // if the storage's generation equals the initial 0.
  if (synced_once_ && generation == synced_generation_) return;
  synced_once_ = true;
  synced_generation_ = generation;
  const auto bits = absent_bits(s);
  for (const auto& p : peers) p->sync(s, bits);
}

// Answers the unchoked peer with the fewest open asks; on a tie the earlier one wins, so counts of
// 3, 1, 1 pick the second. When only choking peers offer the piece, the first of them is sent our
// interest and the answer is null; its unchoke then runs pump() again.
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
  // Must be in ascending order for the binary search below. Forgetting the blocks of a piece no
  // longer wanted makes received() and requeue() ignore whatever still arrives for it.
  const std::vector<int> wanted = s->refetch_wanted();
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (std::binary_search(wanted.begin(), wanted.end(), it->first))
      ++it;
    else
      it = blocks_.erase(it);
  }
  bool unreachable = false;
  for (const int piece : wanted) {
    // One wanted piece that no usable peer has is enough. Chokes, refusals and full ask lists do
    // not count here, as has() ignores them.
    if (std::none_of(peers.begin(), peers.end(), [piece](const auto& p) { return p->has(piece); }))
      unreachable = true;
    const int size = s->piece_size(piece);
    auto& blocks = blocks_[piece];
    if (blocks.empty()) {
      // Rounds up: a piece of two and a half blocks gets 3 entries, and the last ask below is cut
      // to the half block that remains.
      blocks.assign(static_cast<std::size_t>((size + kBlockSize - 1) / kBlockSize), Block::need);
      for (std::size_t b = 0; b < blocks.size(); ++b)
        if (s->pad_block(piece, static_cast<int>(b))) blocks[b] = Block::here;
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      if (blocks[b] != Block::need) continue;
      StreamPeer* peer = pick(piece, peers);
      // The choice depends on the piece, not the block, so no other block of this piece would find
      // a peer now. They stay need until a later pump().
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
  // A block is matched by its index, so an offset between block boundaries or a piece already
  // forgotten is ignored.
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
  // Asks again for blocks just reset, uses the ask slot this answer freed and passes on any change
  // in the absent pieces.
  pump();
}

// Only asked goes back to need, so a block that arrived meanwhile stays here. Nothing is sent from
// this place; the blocks wait for the next pump().
void StreamTorrent::requeue(const std::vector<RefetchAsk>& asks) {
  for (const auto& a : asks) {
    const auto it = blocks_.find(a.piece);
    if (it == blocks_.end()) continue;
    const auto b = static_cast<std::size_t>(a.start / kBlockSize);
    if (b < it->second.size() && it->second[b] == Block::asked) it->second[b] = Block::need;
  }
}

}  // namespace cv::engine

#include "peers/stream_peer.hpp"

#include <algorithm>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>

#include "peers/stream_torrent.hpp"

namespace cv::engine {

// A block asked for a refetch and not answered in this time is asked of
// another peer.
constexpr auto kAskTimeout = std::chrono::seconds(5);

void StreamPeer::on_connected() {
  connected_ = true;
  const auto t = torrent();
  if (t && pc_.is_outgoing()) t->remember(pc_.remote(), pc_.remote());
}

bool StreamPeer::on_extension_handshake(lt::bdecode_node const& h) {
  // A peer that dialled in is dialled back at the port it listens on.
  const auto listen_port = h.dict_find_int_value("p", 0);
  if (!pc_.is_outgoing() && listen_port > 0 && listen_port < 65536) {
    if (const auto t = torrent())
      t->remember(pc_.remote(),
                  lt::tcp::endpoint(pc_.remote().address(), static_cast<std::uint16_t>(listen_port)));
  }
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
  const auto it = std::find_if(asks_.begin(), asks_.end(), [&](const RefetchAsk& a) {
    return a.piece == piece && a.start == r.start && a.length == r.length;
  });
  if (it == asks_.end()) return false;
  asks_.erase(it);
  if (const auto t = torrent()) t->received(*this, r, buf);
  return false;
}

bool StreamPeer::on_reject(lt::peer_request const& r) {
  const int piece = static_cast<int>(r.piece);
  const auto it = std::find_if(asks_.begin(), asks_.end(), [&](const RefetchAsk& a) {
    return a.piece == piece && a.start == r.start && a.length == r.length;
  });
  if (it == asks_.end()) return false;
  const RefetchAsk ask = *it;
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
  if (!connected_ && pc_.is_outgoing())
    if (const auto t = torrent()) t->dial_failed(pc_.remote());
  const auto dropped = take_all();
  if (const auto t = torrent(); t && !dropped.empty()) t->requeue(dropped);
}

std::vector<RefetchAsk> StreamPeer::take_late(std::chrono::steady_clock::time_point now) {
  std::vector<RefetchAsk> late;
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

}  // namespace cv::engine

/*
 * Renews a torrent's libtorrent peer list from KnownPeers, and inspects its current peers so
 * callers can tell whether a renewal is needed or would interrupt a dial.
 */
#include "peers/peer_refresh.hpp"

#include <vector>

#include <libtorrent/peer_info.hpp>

namespace cv::engine {

std::size_t refresh_peers(lt::torrent_handle handle, const KnownPeers& known, bool announce) {
  const auto endpoints = known.dialable();
  if (!endpoints.empty()) {
    // Clearing must come first, or the endpoints just added would be dropped too.
    handle.clear_peers();
    for (const auto& ep : endpoints) handle.connect_peer(ep);
  }
  // Zero seconds and index -1 mean every tracker, now; this runs even when no endpoint is known.
  if (announce) handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
  return endpoints.size();
}

bool connected_peer_has(const lt::torrent_handle& handle, int piece) {
  std::vector<lt::peer_info> peers;
  handle.get_peer_info(peers);
  for (const auto& p : peers) {
    if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
    if (p.flags & lt::peer_info::seed) return true;
    // The range check covers a negative piece or a short bitfield; then only a seed counts.
    if (piece >= 0 && piece < p.pieces.size() && p.pieces[lt::piece_index_t(piece)]) return true;
  }
  return false;
}

bool dialling_known(const lt::torrent_handle& handle, const KnownPeers& known) {
  const auto endpoints = known.dialable();
  if (endpoints.empty()) return false;
  std::vector<lt::peer_info> peers;
  handle.get_peer_info(peers);
  for (const auto& p : peers) {
    if (!(p.flags & (lt::peer_info::connecting | lt::peer_info::handshake))) continue;
    for (const auto& ep : endpoints)
      if (ep == p.ip) return true;
  }
  return false;
}

}  // namespace cv::engine

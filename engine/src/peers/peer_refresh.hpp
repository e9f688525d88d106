#pragma once
// A fresh peer list for a torrent that wants pieces again after it counted
// as finished. libtorrent 2.0.8 keeps a peer it once saw as a seed flagged
// so, never dials it while the torrent is finished and waits out its
// reconnect time after that; a tracker answer with the same address merges
// into that entry. Clearing the list and adding every endpoint the torrent
// can dial makes them new candidates, dialled as soon as it wants peers.
#include <chrono>
#include <cstddef>

#include <libtorrent/torrent_handle.hpp>

#include "peers/known_peers.hpp"

namespace cv::engine {

// A refresh that drops live connections, or asks the trackers (as a forget
// does), comes at most this often per torrent, beside the trackers' own
// interval and the announcer's minute.
inline constexpr std::chrono::seconds kRefreshGap{60};

// Clears libtorrent's peer list (dropping the connections left) and adds
// every endpoint in `known`; with `announce`, asks every tracker at once too.
// Nothing is cleared when nothing is known. The answer is how many
// endpoints were added. Throws what the handle's calls throw.
std::size_t refresh_peers(lt::torrent_handle handle, const KnownPeers& known, bool announce);

// Whether a peer past its handshake has `piece` (a seed has every one).
bool connected_peer_has(const lt::torrent_handle& handle, int piece);

// Whether a dial to an endpoint in `known` is still under way (connecting or
// in its handshake). A refresh then would drop it: a dial to a TCP-only
// peer tries uTP first, and redials at the reader's pace never got past it.
bool dialling_known(const lt::torrent_handle& handle, const KnownPeers& known);

}  // namespace cv::engine

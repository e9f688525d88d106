#pragma once
// Whether a recheck may make libtorrent forget the pieces a v1+v2 torrent
// has evicted. libtorrent 2.0.8 keeps the v2 block hashes of every piece it
// verified. A torrent whose piece layers came from peers (a magnet) asks
// them for the layers again and again, and each answer verifies those kept
// block hashes once more: one of a piece it no longer counts as had stops
// the torrent with "v1 and v2 hashes do not describe the same data". So an
// evicted piece is forgotten only where no answer can come back to it: the
// layers came with the .torrent, the file is one piece (no layer), or the
// file is settled (its layer known and every piece of it verified once,
// after which libtorrent keeps only its block hashes and stops verifying
// answers). Elsewhere the piece stays had and a reader that comes back has
// it fetched again by the peer plugin.
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "storage/mem_storage.hpp"

namespace cv::engine {

// True when every piece the torrent counts as had but the store lacks may
// be forgotten by a recheck.
bool recheck_keeps_v2_consistent(const lt::torrent_handle& handle, MemStorage& storage);

// Called by whoever adds a torrent, right after the add and before it is
// resumed: notes on its storage whether `added` brought every piece layer.
void note_added_layers(const lt::torrent_handle& handle, const lt::torrent_info& added);

}  // namespace cv::engine

#pragma once
// Making libtorrent forget pieces that were evicted. libtorrent 2.0.8 has no
// call to drop one had piece, so evicted pieces are gathered per torrent and
// forgotten in one batch by a recheck once no reader streams (readers have
// them refetched by the peer plugin instead): resident pieces answer their
// known hash, evicted ones hash as wrong and count as missing again.
#include <cstddef>

#include <libtorrent/torrent_handle.hpp>

#include "storage/mem_storage.hpp"

namespace cv::engine {

// Forgets every evicted piece the torrent still counts as had. Keeps the
// piece priorities and redials every peer it can dial (a recheck drops the
// connections and a finished torrent would not dial seeds again); the
// trackers hear one "started" announce, not a stopped/started pair. False when there
// was nothing to forget, a check is already running (the batch waits for the
// next try), the engine stops, the torrent has left, or a v1+v2 torrent
// could not forget them without stopping (storage/v2_recheck).
bool forget_evicted(lt::torrent_handle handle, MemStorage& storage);

// Evicted pieces that make a batch worth a recheck: any once no reader
// streams, none while readers do (they are refetched instead).
std::size_t forget_threshold(const MemStorage& storage);

}  // namespace cv::engine

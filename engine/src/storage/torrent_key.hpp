#pragma once
// The storage key of the torrent object libtorrent hands to new_torrent.
#include <memory>

#include <libtorrent/sha1_hash.hpp>

#include "storage/storage_key.hpp"

namespace cv::engine {

// `torrent` is libtorrent's own torrent object or empty; `fallback` is the
// storage parameters' info-hash, used when there is no torrent.
StorageKey storage_key_of_torrent(const std::shared_ptr<void>& torrent,
                                  const lt::sha1_hash& fallback);

}  // namespace cv::engine

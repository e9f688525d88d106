// The only place that looks inside libtorrent's torrent object: its
// info-hashes, so a hybrid torrent is keyed by its v1 hash (the storage
// parameters carry the truncated v2 hash for those).
#include <utility>

#include <libtorrent/torrent.hpp>

#include "storage/torrent_key.hpp"

namespace cv::engine {

// libtorrent does not export the torrent's type info, which the vptr check
// would need.
__attribute__((no_sanitize("vptr"))) StorageKey storage_key_of_torrent(
    const std::shared_ptr<void>& torrent, const lt::sha1_hash& fallback) {
  if (!torrent) return fallback;
  return storage_key_of(std::static_pointer_cast<lt::torrent>(torrent)->info_hash());
}

}  // namespace cv::engine

#include "peers/stream_peer_plugin.hpp"

#include <memory>

#include <libtorrent/torrent_handle.hpp>

#include "peers/stream_torrent.hpp"
#include "storage/storage_key.hpp"

namespace cv::engine {
namespace {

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

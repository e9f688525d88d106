#include "peers/stream_peer_plugin.hpp"

#include <memory>
#include <vector>

#include <libtorrent/entry.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"
#include "storage/storage_key.hpp"

namespace cv::engine {
namespace {

// Per torrent: its storage key, and the outgoing peers seen before its
// storage exists (a magnet connects before its metadata comes).
class StreamTorrent final : public lt::torrent_plugin,
                            public std::enable_shared_from_this<StreamTorrent> {
 public:
  explicit StreamTorrent(StorageKey key) : key_(key) {}
  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override;
  void tick() override {
    if (!pending_.empty() && storage_of()) flush();
  }

  std::shared_ptr<MemStorage> storage_of() {
    auto s = storage_.lock();
    if (!s) {
      s = find_storage(key_);
      storage_ = s;
    }
    return s;
  }

  void remember(const lt::tcp::endpoint& ep) {
    constexpr std::size_t kMaxPending = 64;
    if (pending_.size() < kMaxPending) pending_.push_back(ep);
    if (storage_of()) flush();
  }

 private:
  void flush() {
    if (const auto s = storage_of()) s->remember_peers(pending_);
    pending_.clear();
  }

  StorageKey key_;
  std::weak_ptr<MemStorage> storage_;
  std::vector<lt::tcp::endpoint> pending_;  // network thread only
};

class StreamPeer final : public lt::peer_plugin {
 public:
  StreamPeer(lt::peer_connection_handle pc, std::weak_ptr<StreamTorrent> torrent)
      : pc_(std::move(pc)), torrent_(std::move(torrent)) {}

  lt::string_view type() const override { return "cv_stream"; }

  // Runs after libtorrent filled in the handshake.
  void add_handshake(lt::entry& handshake) override {
    if (handshake.type() == lt::entry::dictionary_t) handshake.dict().erase("upload_only");
  }

  void on_connected() override {
    const auto torrent = torrent_.lock();
    if (torrent && pc_.is_outgoing()) torrent->remember(pc_.remote());
  }

 private:
  lt::peer_connection_handle pc_;
  std::weak_ptr<StreamTorrent> torrent_;
};

std::shared_ptr<lt::peer_plugin> StreamTorrent::new_connection(
    lt::peer_connection_handle const& pc) {
  return std::make_shared<StreamPeer>(pc, weak_from_this());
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

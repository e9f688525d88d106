#include "peers/stream_peer_plugin.hpp"

#include <cstdint>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"
#include "storage/storage_key.hpp"

namespace cv::engine {
namespace {

void put_u32(char* at, std::uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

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

  bool on_handshake(lt::span<char const> reserved) override {
    supports_fast_ = reserved.size() >= 8 && (reserved[7] & 0x04) != 0;
    return true;
  }

  bool on_extension_handshake(lt::bdecode_node const& h) override {
    if (h.type() != lt::bdecode_node::dict_t) return true;
    const lt::bdecode_node m = h.dict_find_dict("m");
    if (m) {
      const std::int64_t id = m.dict_find_int_value("lt_donthave", 0);
      dont_have_id_ = id > 0 && id < 256 ? static_cast<int>(id) : 0;
    }
    return true;
  }

  void on_connected() override {
    const auto torrent = torrent_.lock();
    if (torrent && pc_.is_outgoing()) torrent->remember(pc_.remote());
  }

  // A request for a piece that was evicted but still counts as had is
  // answered here, before the disk read: a reject and a dont-have, so the
  // peer asks elsewhere. Through the disk, each one would count as a failed
  // read, and libtorrent drops a peer after 100 of those.
  bool on_request(lt::peer_request const& r) override {
    if (!supports_fast_) return false;  // no reject to send; libtorrent's path answers
    const auto torrent = torrent_.lock();
    const auto storage = torrent ? torrent->storage_of() : nullptr;
    const int piece = static_cast<int>(r.piece);
    if (!storage || !storage->any_unforgotten(piece, piece)) return false;
    char reject[17] = {0, 0, 0, 13, 16};
    put_u32(reject + 5, static_cast<std::uint32_t>(piece));
    put_u32(reject + 9, static_cast<std::uint32_t>(r.start));
    put_u32(reject + 13, static_cast<std::uint32_t>(r.length));
    pc_.send_buffer(reject, sizeof reject);
    if (dont_have_id_ != 0 && piece != last_dont_have_) {
      char dont_have[10] = {0, 0, 0, 6, 20, static_cast<char>(dont_have_id_)};
      put_u32(dont_have + 6, static_cast<std::uint32_t>(piece));
      pc_.send_buffer(dont_have, sizeof dont_have);
      last_dont_have_ = piece;
    }
    return true;
  }

 private:
  lt::peer_connection_handle pc_;
  std::weak_ptr<StreamTorrent> torrent_;
  bool supports_fast_ = false;
  int dont_have_id_ = 0;
  int last_dont_have_ = -1;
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

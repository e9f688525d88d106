#pragma once
// The stream plugin on one torrent (see the class).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <libtorrent/extensions.hpp>

#include "peers/stream_peer.hpp"
#include "storage/mem_globals.hpp"
#include "storage/mem_storage.hpp"
#include "storage/storage_key.hpp"

namespace cv::engine {

// Per torrent: its storage, the dialable peers seen before its storage
// exists (a magnet connects before its metadata comes), and the refetch of
// evicted pieces a reader wants back while libtorrent still counts them as
// had (2.0.8 has no call that drops one had piece without a recheck, and a
// recheck drops every connection).
class StreamTorrent final : public lt::torrent_plugin,
                            public std::enable_shared_from_this<StreamTorrent> {
 public:
  explicit StreamTorrent(StorageKey key) : key_(key) {}
  std::shared_ptr<lt::peer_plugin> new_connection(lt::peer_connection_handle const& pc) override;
  void tick() override;

  std::shared_ptr<MemStorage> storage_of() {
    auto s = storage_.lock();
    if (!s) {
      s = find_storage(key_);
      storage_ = s;
      if (s) {
        s->set_network_job([w = weak_from_this()] {
          if (const auto t = w.lock()) t->pump();
        });
      }
    }
    return s;
  }

  // A peer's connection endpoint and where it can be dialled again.
  void remember(const lt::tcp::endpoint& remote, const lt::tcp::endpoint& dialable) {
    if (pending_.size() < KnownPeers::kMax) pending_.emplace_back(remote, dialable);
    if (storage_of()) flush();
  }

  // A dial ended before it connected (a uTP dial to a peer that takes TCP
  // only, say): libtorrent dials it again over TCP in a moment.
  void dial_failed(const lt::tcp::endpoint& dialled) {
    if (const auto s = storage_of()) s->known_peers().note_failed_dial(dialled, std::chrono::steady_clock::now());
  }

  // Sends what can be sent: absent-piece news to every peer, then block
  // requests for wanted refetch pieces.
  void pump();
  void sync_peer(StreamPeer& peer);
  void received(StreamPeer& peer, const lt::peer_request& r, lt::span<char const> buf);
  void requeue(const std::vector<RefetchAsk>& asks);

 private:
  enum class Block : std::uint8_t { need, asked, here };
  void flush() {
    if (const auto s = storage_of())
      for (const auto& [remote, dialable] : pending_) s->known_peers().remember(remote, dialable);
    pending_.clear();
  }
  std::vector<std::shared_ptr<StreamPeer>> live_peers();
  StreamPeer* pick(int piece, const std::vector<std::shared_ptr<StreamPeer>>& peers);
  void sync_all(MemStorage& s, const std::vector<std::shared_ptr<StreamPeer>>& peers);
  std::vector<bool> absent_bits(MemStorage& s);

  StorageKey key_;
  std::weak_ptr<MemStorage> storage_;
  std::vector<std::pair<lt::tcp::endpoint, lt::tcp::endpoint>> pending_;
  std::vector<std::weak_ptr<StreamPeer>> peers_;
  std::map<int, std::vector<Block>> blocks_;
  std::uint64_t synced_generation_ = 0;
  bool synced_once_ = false;
};

}  // namespace cv::engine

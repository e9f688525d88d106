#pragma once
// The stream plugin on one peer connection: the handshake without
// "upload only", refusal of requests for evicted pieces, dont-have and have
// news about them, and the block requests of a refetch. Everything here runs
// on libtorrent's network thread.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_request.hpp>

#include "peers/wire.hpp"
#include "storage/mem_storage.hpp"

namespace cv::engine {

class StreamTorrent;

inline constexpr std::size_t kMaxAsksPerPeer = 128;

struct RefetchAsk {
  int piece = 0;
  int start = 0;
  int length = 0;
  std::chrono::steady_clock::time_point sent{};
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

  void on_connected() override;
  bool on_handshake(lt::span<char const> reserved) override {
    fast_ = reserved.size() >= 8 && (reserved[7] & 0x04) != 0;
    return true;
  }
  bool on_extension_handshake(lt::bdecode_node const& h) override;
  bool on_request(lt::peer_request const& r) override;
  bool on_piece(lt::peer_request const& r, lt::span<char const> buf) override;
  bool on_reject(lt::peer_request const& r) override;
  bool on_choke() override;
  bool on_unchoke() override;
  bool on_bitfield(lt::bitfield const&) override {
    pieces_known_ = true;
    return false;
  }
  bool on_have_all() override {
    pieces_known_ = true;
    return false;
  }
  bool on_have_none() override {
    pieces_known_ = true;
    return false;
  }
  void on_disconnect(lt::error_code const&) override;

  bool usable() const { return !gone_ && pieces_known_ && !pc_.is_disconnecting() && !pc_.in_handshake(); }
  bool offers(int piece) const {
    return usable() && refused_.count(piece) == 0 && asks_.size() < kMaxAsksPerPeer &&
           pc_.has_piece(lt::piece_index_t(piece));
  }
  bool has(int piece) const { return usable() && pc_.has_piece(lt::piece_index_t(piece)); }
  // Tracked here: the hooks run before libtorrent records a choke.
  bool choked() const { return peer_choked_; }
  std::size_t asks() const { return asks_.size(); }
  void refuse(int piece) { refused_.insert(piece); }

  void ask(int piece, int start, int length) {
    asks_.push_back({piece, start, length, std::chrono::steady_clock::now()});
    send(wire::request(piece, start, length));
  }
  // The peer unchokes only an interested peer; libtorrent is not interested
  // in a peer that has no piece it is missing.
  void want_unchoke() {
    if (sent_interest_ || pc_.is_interesting()) return;
    sent_interest_ = true;
    send(wire::interested());
  }
  void settle_interest(bool wanted) {
    if (wanted || !sent_interest_ || !asks_.empty() || !usable()) return;
    sent_interest_ = false;
    if (!pc_.is_interesting()) send(wire::not_interested());
  }
  // Asks older than the timeout, removed (the peer is not asked for their
  // pieces again until it unchokes anew).
  std::vector<RefetchAsk> take_late(std::chrono::steady_clock::time_point now);
  std::vector<RefetchAsk> take_all() {
    std::vector<RefetchAsk> out;
    out.swap(asks_);
    return out;
  }

  // Tells the peer which had pieces are absent (dont-have) and which came
  // back (have), when it speaks libtorrent's dont-have extension.
  void sync(MemStorage& storage, const std::vector<bool>& absent);
  void tell_absent(int piece);

 private:
  void send(const std::string& m) {
    if (!gone_ && !pc_.is_disconnecting()) pc_.send_buffer(m.data(), static_cast<int>(m.size()));
  }
  std::shared_ptr<StreamTorrent> torrent() const { return torrent_.lock(); }

  lt::peer_connection_handle pc_;
  std::weak_ptr<StreamTorrent> torrent_;
  bool fast_ = false;
  bool connected_ = false;
  bool gone_ = false;
  bool pieces_known_ = false;
  bool sent_interest_ = false;
  bool peer_choked_ = true;
  int dont_have_id_ = 0;
  std::vector<RefetchAsk> asks_;
  std::set<int> refused_;
  std::vector<bool> told_absent_;
};

}  // namespace cv::engine

#pragma once
// The endpoints a torrent can dial again, kept across the forgets that drop
// every connection: a peer this side dialled under its own endpoint, a peer
// that dialled in under its address and the listen port its extension
// handshake gave (its source port takes no connection); and when the peer
// list was last refreshed while peers were connected or the trackers asked.
// Never calls into libtorrent; any thread.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <libtorrent/socket.hpp>

namespace cv::engine {

class KnownPeers {
 public:
  static constexpr std::size_t kMax = 64;

  // `remote` is the connection's endpoint, `dialable` where the peer
  // listens. The newest is kept when there are more than kMax.
  void remember(const lt::tcp::endpoint& remote, const lt::tcp::endpoint& dialable);
  // Every dialable endpoint, oldest first.
  std::vector<lt::tcp::endpoint> dialable() const;
  // Where the peer behind a connection's endpoint listens, when known.
  std::optional<lt::tcp::endpoint> dialable_of(const lt::tcp::endpoint& remote) const;
  // True, and the turn taken, when the last turn was at least `gap` before
  // `now` (or never).
  bool take_refresh_turn(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration gap);
  // Whether take_refresh_turn would take it now (it takes nothing).
  bool refresh_due(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration gap) const;
  // A dial this side made to `dialled` ended before it connected; only a
  // known peer's counts (a swarm's dead addresses would hold redials back
  // for good).
  void note_failed_dial(const lt::tcp::endpoint& dialled, std::chrono::steady_clock::time_point now);
  // Whether a dial failed less than `within` before `now`.
  bool dial_failed_within(std::chrono::steady_clock::time_point now,
                          std::chrono::steady_clock::duration within) const;

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point last_turn_{};
  bool turned_ = false;
  std::chrono::steady_clock::time_point last_failed_dial_{};
  bool dial_failed_ = false;
  std::vector<std::pair<lt::tcp::endpoint, lt::tcp::endpoint>> entries_;  // remote, dialable
};

}  // namespace cv::engine

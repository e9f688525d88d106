#pragma once
// The metadata waits that sit in the engine, one per torrent however many
// ask for it, under the shared rule (fair_turns.hpp): at most `places` run
// at once, each counted for one client asking for it, its holder. A free
// place goes to the client that fair::goes_before the others; with every
// place taken, a newcomer takes the place of a holder that gives way to it
// (fair::pick_giving_way): that engine wait is stopped (its flag, seen by
// the engine within a quarter second) and the torrent queues again.
// Everyone asking a torrent shares its wait; when the last one leaves (its
// window passed, its request went away) the wait ends and its place goes
// to the next in turn. A holder that leaves hands the place to another
// asker of the torrent, who queues instead when it may not hold it now.
// Plain bookkeeping and a thread-safe notice: the engine call itself is
// the Runner's.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/cancel.hpp"
#include "ffi/cancel_flag.hpp"
#include "lib/fair_turns.hpp"

namespace corvanta {

// Who asks: the client key (empty: the server's own work) and whether its
// request carries credentials.
struct WaitAsker {
  std::string client;
  bool credentials = false;
};

class MetadataWaits;

// Starts one engine wait of the torrent that ends when `flag` is raised;
// calls `done()` once it returned (at once when it cannot start). A wait
// that returned of itself (the metadata came, the torrent went, the
// engine's own bound passed) settles the torrent's wait: its askers then
// read the status.
using MetadataRunner = std::function<void(SharedCancelFlag flag, std::function<void()> done)>;

// One asker's part in a torrent's wait; leaving when dropped.
class MetadataWaitTicket {
 public:
  MetadataWaitTicket() = default;
  MetadataWaitTicket(MetadataWaitTicket&& other) noexcept = default;
  MetadataWaitTicket& operator=(MetadataWaitTicket&& other) noexcept;
  MetadataWaitTicket(const MetadataWaitTicket&) = delete;
  MetadataWaitTicket& operator=(const MetadataWaitTicket&) = delete;
  ~MetadataWaitTicket() { leave(); }

  // true once the torrent's wait settled; false when `slice` passed or
  // `cancel` was raised first.
  boost::asio::awaitable<bool> settled_within(std::chrono::milliseconds slice, async::CancelToken cancel);
  // Whether an engine wait of the torrent runs now (else it is queued).
  bool running() const;
  void leave();

 private:
  friend class MetadataWaits;
  struct State;
  explicit MetadataWaitTicket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class MetadataWaits : public std::enable_shared_from_this<MetadataWaits> {
 public:
  static std::shared_ptr<MetadataWaits> create(std::size_t places);

  // `asker` joins the wait of `hash`; `runner` starts its engine waits
  // while this torrent has none (the first asker's serves all).
  MetadataWaitTicket join(const std::string& hash, WaitAsker asker, MetadataRunner runner);
  // Ends every wait and settles every ticket, now and later (shutdown).
  void close();

  std::size_t places() const { return turns_.limits().at_once; }
  std::size_t running() const;  // engine waits holding a place
  std::size_t queued() const;   // torrents waiting for one
  std::size_t askers() const;   // tickets held, all torrents

 private:
  struct Torrent;
  using TorrentPtr = std::shared_ptr<Torrent>;
  using Starts = std::vector<std::pair<TorrentPtr, SharedCancelFlag>>;
  friend class MetadataWaitTicket;
  explicit MetadataWaits(std::size_t places);

  void leave(const TorrentPtr& torrent, std::uint64_t asker);
  void run_ended(const TorrentPtr& torrent, const SharedCancelFlag& flag);
  // Under the lock; the engine waits to start once it is let go.
  void arrive(const TorrentPtr& torrent, Starts& starts);
  void give_way_to(const WaitAsker& newcomer, Starts& starts);
  void hand_over(const TorrentPtr& torrent, Starts& starts);
  void stop_run(Torrent& torrent);
  void release_place(Torrent& torrent);
  void start_run(const TorrentPtr& torrent, Starts& starts);
  void grant(Starts& starts);
  void settle(const TorrentPtr& torrent);
  void start_all(Starts& starts);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  fair::Turns turns_;
  std::map<std::string, TorrentPtr> torrents_;
  std::map<std::uint64_t, TorrentPtr> queued_;  // by turn id
};

}  // namespace corvanta

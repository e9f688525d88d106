#pragma once
// Admission to the transfer threads. A transfer runs only while it holds a
// slot, one slot per thread, so the threads' own queue never grows; the
// waiting happens here, bounded. A caller is a kind of use (search, .torrent
// download, certificates, announcements) together with the target origin:
// one caller holds at most half of the slots and of the queue, one kind at
// most three quarters, so a hanging server or a flood of one kind never takes
// every thread nor fills the queue alone. A transfer made for a client (a
// .torrent URL it adds) also counts for that client within its kind, so one
// client's flood leaves the kind's other places to the others. Turns follow
// the shared rule (lib/fair_share.hpp): a free slot goes to a waiter of the
// client running fewest of the kind, among equals to the client served least
// recently; with the queue full, a client waiting with at least two places
// more than a newcomer gives up its newest place, and equals never take from
// each other. A request beyond its shares is refused at once; a waiter
// leaves at its deadline or when its token is raised.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "async/cancel.hpp"
#include "lib/result.hpp"

namespace corvanta::net_guard {

enum class TransferKind { Search, TorrentFile, Certificate, Announce, Other };

struct TransferShares {
  std::size_t slots = 8;
  std::size_t queued = 32;
  std::size_t kind_slots = 6;
  std::size_t kind_queued = 24;
  std::size_t caller_slots = 4;
  std::size_t caller_queued = 16;
  // Of one kind for one requesting client.
  std::size_t requester_slots = 4;
  std::size_t requester_queued = 8;
};

// Who asks for a slot: the kind of use and the target origin, and the client
// the transfer is made for (its client key; empty for the server's own work).
struct TransferParty {
  TransferKind kind = TransferKind::Other;
  std::string origin;
  std::string requester;
};

// RequesterBusy: the requesting client holds its own share already.
enum class TransferRefusal { Busy, RequesterBusy, TimedOut, Cancelled };

// What a refused request tells its caller.
std::string refusal_text(TransferRefusal refusal);

struct TransferCounts {
  std::size_t running = 0;
  std::size_t queued = 0;
};

class TransferGate;

// A held slot, given back when released or dropped.
class TransferSlot {
 public:
  TransferSlot() = default;
  TransferSlot(TransferSlot&& other) noexcept = default;
  TransferSlot& operator=(TransferSlot&& other) noexcept;
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  ~TransferSlot() { release(); }
  void release();
  bool held() const { return gate_ != nullptr; }

 private:
  friend class TransferGate;
  TransferSlot(std::shared_ptr<TransferGate> gate, TransferParty party)
      : gate_(std::move(gate)), party_(std::move(party)) {}
  std::shared_ptr<TransferGate> gate_;
  TransferParty party_;
};

class TransferGate : public std::enable_shared_from_this<TransferGate> {
 public:
  static std::shared_ptr<TransferGate> create(TransferShares shares = {});
  ~TransferGate();

  // A slot for one transfer of `party`: at once when the shares allow it,
  // else after waiting in turn until `deadline`.
  boost::asio::awaitable<Result<TransferSlot, TransferRefusal>> enter(
      TransferParty party, std::chrono::steady_clock::time_point deadline, async::CancelToken cancel = {});

  TransferCounts counts() const;
  TransferCounts counts(TransferKind kind, const std::string& origin) const;
  TransferCounts requester_counts(TransferKind kind, const std::string& requester) const;

 private:
  struct State;
  explicit TransferGate(TransferShares shares);
  friend class TransferSlot;
  void give_back(const TransferParty& party);
  void leave(std::uint64_t id, TransferRefusal why);
  std::unique_ptr<State> state_;
};

}  // namespace corvanta::net_guard

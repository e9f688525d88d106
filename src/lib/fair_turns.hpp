#pragma once
// Whose turn it is at a bound of places taken one at a time (probe runs,
// password checks), by the shared rule in fair_share.hpp. A client (by its
// client key) that may not take a place now waits; a free place goes to
// the waiter that fair::goes_before the others (credentials, then fewer
// running), among equals to the one whose client was served least recently
// (one idle since counts as never), then the first to come. With every
// waiting place taken, a newcomer takes the newest place of the waiter
// that gives way to it by what each waits with (fair::pick_giving_way).
// The empty client (the server's own work) counts only over all. Plain
// bookkeeping: the user adds the lock and the waiting.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/fair_share.hpp"

namespace corvanta::fair {

inline constexpr std::size_t kUncapped = std::numeric_limits<std::size_t>::max();

struct TurnLimits {
  std::size_t at_once = 1;                // places taken at once, all clients
  std::size_t client_running = kUncapped;  // one client's, at once
  // While another client waits, client_running shrinks to an even split
  // among the clients running or waiting (fair::even_share).
  bool even_split = false;
  std::size_t client_held = kUncapped;     // one client's running and waiting
  std::size_t client_waiting = kUncapped;  // one client's waiting
  std::size_t waiting = 0;                 // waiting places, all clients
};

enum class Arrival { runs, waits, refused };

struct Arrived {
  Arrival arrival = Arrival::refused;
  std::optional<std::uint64_t> displaced;  // a waiter refused to make room
};

class Turns {
 public:
  explicit Turns(TurnLimits limits) : limits_(limits) {}
  // `client` asks for a place; `id` names its waiting place if it gets one
  // (never without `may_wait`).
  Arrived arrive(std::uint64_t id, const std::string& client, bool credentials = false, bool may_wait = true);
  // A place of `client` was given back.
  void finish(const std::string& client);
  // A waiter left before its turn; false when it was not waiting.
  bool leave(std::uint64_t id);
  // The waiters whose turn has come, in order; each now holds a place.
  // Called after finish and leave, which may free a place or widen a share.
  std::vector<std::uint64_t> grant();
  // What the waiter served first once a place is free stands by (its
  // client's running places, its credentials): whom a holder asked to give
  // a place back must give way to (fair::gives_way). None when no waiter is
  // within its share.
  std::optional<Standing> next_waiting() const;

  const TurnLimits& limits() const { return limits_; }
  std::size_t running() const { return running_; }
  std::size_t waiting() const { return waiters_.size(); }
  std::size_t running_for(const std::string& client) const;
  std::size_t waiting_for(const std::string& client) const;

 private:
  struct Client {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t served = 0;  // when it last got a place; 0: never
  };
  struct Waiter {
    std::uint64_t id = 0;
    std::string client;
    bool credentials = false;
  };

  std::size_t share_of(const std::string& client) const;
  bool within_share(const std::string& client) const;
  bool may_run(const std::string& client) const;
  void start(const std::string& client);
  void drop_if_idle(const std::string& client);
  // The next waiter within its share, whether a place is free or not.
  std::vector<Waiter>::const_iterator next_within_share() const;
  std::vector<Waiter>::iterator next_in_turn();

  TurnLimits limits_;
  std::size_t running_ = 0;
  std::uint64_t serial_ = 0;
  std::map<std::string, Client> clients_;  // those running or waiting
  std::vector<Waiter> waiters_;            // in their order of arrival
};

}  // namespace corvanta::fair

#pragma once
// Whose turn it is at the owner password key derivations, by the shared
// fairness rule: at most `slots` run at once (as many as the threads that
// run them, so a granted turn starts at once and this is the only queue),
// and a client (by its client key) has at most `per_client` checks running
// or waiting. A free slot goes to the waiter that fair::goes_before the
// others (fewer running), among equals to the one whose client was served
// least recently. With every waiting place taken, a client waiting with
// fewer takes the newest place of one waiting with the most
// (fair::gives_way). Plain bookkeeping: LoginThrottle adds the lock and the
// waiting.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::auth {

struct CheckLimits {
  std::size_t slots = 2;
  std::size_t per_client = 4;
  std::size_t waiting = 128;
};

enum class CheckArrival { runs, waits, refused };

struct CheckArrived {
  CheckArrival arrival = CheckArrival::refused;
  std::optional<std::uint64_t> displaced;  // a waiter refused to make room
};

class CheckTurns {
 public:
  explicit CheckTurns(CheckLimits limits) : limits_(limits) {}
  // A check of `client` asks for a slot; `id` names its waiting place if it
  // gets one.
  CheckArrived arrive(std::uint64_t id, const std::string& client);
  // A running check of `client` ended.
  void finish(const std::string& client);
  // A waiter gave up before its turn; false when it was not waiting.
  bool leave(std::uint64_t id);
  // The waiters whose turn has come, in order; each now holds a slot.
  std::vector<std::uint64_t> grant();

  std::size_t running() const { return running_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Client {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t served = 0;  // when it last got a slot; 0: never
  };
  struct Waiter {
    std::uint64_t id = 0;
    std::string client;
  };
  void start(const std::string& client);
  void drop_if_idle(const std::string& client);
  void forget_waiter(std::vector<Waiter>::iterator it);

  CheckLimits limits_;
  std::size_t running_ = 0;
  std::uint64_t serial_ = 0;
  std::map<std::string, Client> clients_;  // those running or waiting
  std::vector<Waiter> waiters_;            // in their order of arrival
};

}  // namespace corvanta::auth

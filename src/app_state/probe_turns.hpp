#pragma once
// Whose turn it is at the ffprobe runs, by the shared fairness rule: at most
// kProbeRunsAtOnce runs at once, and a client (by its client key) holding at
// most kClientProbeRuns of them, or, while another client waits, an even
// split among the clients running or waiting (fair::even_share). A probe
// beyond that waits; a free run goes to the waiter that fair::goes_before
// the others (credentials, then fewer running), among equals to the one
// whose client was served least recently. Waiting places are bounded per
// client and over all; with all of them taken, a client waiting with fewer
// takes the newest place of one waiting with the most (fair::gives_way).
// The empty client (the server's own probes) counts only over all. Plain
// bookkeeping: ProbeRuns adds the lock and the waiting.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::decoder {

inline constexpr std::size_t kProbeRunsAtOnce = 8;
inline constexpr std::size_t kClientProbeRuns = 4;
inline constexpr std::size_t kClientProbeWaiters = 4;
inline constexpr std::size_t kProbeWaiters = 32;

struct ProbeAsker {
  std::string client;
  bool credentials = false;
};

enum class ProbeArrival { Runs, Waits, Refused };

struct ProbeArrived {
  ProbeArrival arrival = ProbeArrival::Refused;
  std::optional<std::uint64_t> displaced;  // a waiter refused to make room
};

class ProbeTurns {
 public:
  // A probe asks for a run; `id` names its waiting place if it gets one
  // (never without `may_wait`).
  ProbeArrived arrive(std::uint64_t id, const ProbeAsker& asker, bool may_wait = true);
  // A run of `client` ended.
  void finish(const std::string& client);
  // A waiter left before its turn; false when it was not waiting.
  bool leave(std::uint64_t id);
  // The waiters whose turn has come, in order; each now holds a run. Called
  // after finish and leave, which may free a run or widen a share.
  std::vector<std::uint64_t> grant();

  std::size_t running() const { return running_; }
  std::size_t waiting() const { return waiters_.size(); }
  std::size_t running_for(const std::string& client) const;
  std::size_t waiting_for(const std::string& client) const;

 private:
  struct Client {
    std::size_t running = 0;
    std::size_t waiting = 0;
    std::uint64_t served = 0;  // when it last got a run; 0: never
  };
  struct Waiter {
    std::uint64_t id = 0;
    ProbeAsker asker;
  };

  std::size_t share_of(const std::string& client) const;
  bool may_run(const std::string& client) const;
  void start(const std::string& client);
  void drop_if_idle(const std::string& client);
  std::vector<Waiter>::iterator next_in_turn();

  std::size_t running_ = 0;
  std::uint64_t serial_ = 0;
  std::map<std::string, Client> clients_;  // those running or waiting
  std::vector<Waiter> waiters_;            // in their order of arrival
};

}  // namespace corvanta::decoder

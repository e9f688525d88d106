#pragma once
// Whose turn it is at the ffprobe runs (fair::Turns): at most
// kProbeRunsAtOnce at once, and a client holding at most kClientProbeRuns
// of them, or, while another client waits, an even split among the clients
// running or waiting. Waiting places are bounded per client and over all.
// ProbeRuns adds the lock and the waiting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/fair_turns.hpp"

namespace corvanta::decoder {

inline constexpr std::size_t kProbeRunsAtOnce = 8;
inline constexpr std::size_t kClientProbeRuns = 4;
inline constexpr std::size_t kClientProbeWaiters = 4;
inline constexpr std::size_t kProbeWaiters = 32;

inline constexpr fair::TurnLimits kProbeTurnLimits{.at_once = kProbeRunsAtOnce,
                                                   .client_running = kClientProbeRuns,
                                                   .even_split = true,
                                                   .client_waiting = kClientProbeWaiters,
                                                   .waiting = kProbeWaiters};

struct ProbeAsker {
  std::string client;
  bool credentials = false;
};

class ProbeTurns : public fair::Turns {
 public:
  ProbeTurns() : fair::Turns(kProbeTurnLimits) {}
  fair::Arrived arrive(std::uint64_t id, const ProbeAsker& asker, bool may_wait = true) {
    return fair::Turns::arrive(id, asker.client, asker.credentials, may_wait);
  }
};

}  // namespace corvanta::decoder

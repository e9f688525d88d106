#pragma once
// The probe tasks a client has in progress, from its first engine call to
// its outcome: waiting for the metadata, for a place at the ffprobe runs, in
// ffprobe or scanning for HDR. None of that but ffprobe holds a place, so
// each client's tasks are bounded here by the shared rule (fair::Turns
// without waiting places): at most kClientProbeTasks at once, as many as its
// running and waiting places at the runs; one more is refused at once. The
// empty client (the server's own work) is not counted.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_state/probe_turns.hpp"
#include "lib/fair_turns.hpp"

namespace corvanta::decoder {

inline constexpr std::size_t kClientProbeTasks = kClientProbeRuns + kClientProbeWaiters;

class ProbeTasks;

// One task counted for its client; the count ends when released or dropped.
class ProbeTaskTicket {
 public:
  ProbeTaskTicket(std::shared_ptr<ProbeTasks> tasks, std::string client)
      : tasks_(std::move(tasks)), client_(std::move(client)) {}
  ProbeTaskTicket(ProbeTaskTicket&& other) noexcept
      : tasks_(std::move(other.tasks_)), client_(std::move(other.client_)) {}
  ProbeTaskTicket(const ProbeTaskTicket&) = delete;
  ProbeTaskTicket& operator=(const ProbeTaskTicket&) = delete;
  ProbeTaskTicket& operator=(ProbeTaskTicket&&) = delete;
  ~ProbeTaskTicket() { release(); }
  void release();

 private:
  std::shared_ptr<ProbeTasks> tasks_;
  std::string client_;
};

class ProbeTasks : public std::enable_shared_from_this<ProbeTasks> {
 public:
  // A ticket, or none when the client has its share in progress already.
  std::optional<ProbeTaskTicket> admit(const ProbeAsker& asker);
  std::size_t in_progress() const;
  std::size_t in_progress_for(const std::string& client) const;

 private:
  friend class ProbeTaskTicket;
  void finish(const std::string& client);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  fair::Turns turns_{fair::TurnLimits{.at_once = fair::kUncapped, .client_running = kClientProbeTasks}};
};

}  // namespace corvanta::decoder

#pragma once
// The probe tasks a client has in progress, from its first engine call to
// its outcome: waiting for the metadata, for a place at the ffprobe runs, in
// ffprobe or scanning for HDR. None of that but ffprobe holds a place, so
// each client's tasks are bounded here by the shared rule (fair::Turns
// without waiting places): at most kClientProbeTasks at once, as many as its
// running and waiting places at the runs; one more is refused at once. The
// empty client (the server's own work) is not counted. A client's probes
// of one file are one task: its requests for that file share one ticket.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_state/probe_turns.hpp"
#include "lib/fair_turns.hpp"

namespace corvanta::decoder {

inline constexpr std::size_t kClientProbeTasks = kClientProbeRuns + kClientProbeWaiters;

class ProbeTasks;

namespace detail {
// One task counted for its client; the count ends with the last ticket.
struct CountedTask {
  CountedTask(std::shared_ptr<ProbeTasks> tasks, std::string client, std::string key)
      : tasks(std::move(tasks)), client(std::move(client)), key(std::move(key)) {}
  CountedTask(const CountedTask&) = delete;
  CountedTask& operator=(const CountedTask&) = delete;
  ~CountedTask();
  std::shared_ptr<ProbeTasks> tasks;
  std::string client;
  std::string key;
};
}  // namespace detail

// A request's share of a counted task; released or dropped, it no longer
// keeps the task counted.
class ProbeTaskTicket {
 public:
  explicit ProbeTaskTicket(std::shared_ptr<detail::CountedTask> task) : task_(std::move(task)) {}
  ProbeTaskTicket(ProbeTaskTicket&& other) noexcept = default;
  ProbeTaskTicket(const ProbeTaskTicket&) = delete;
  ProbeTaskTicket& operator=(const ProbeTaskTicket&) = delete;
  ProbeTaskTicket& operator=(ProbeTaskTicket&&) = delete;
  void release() { task_.reset(); }

 private:
  std::shared_ptr<detail::CountedTask> task_;
};

class ProbeTasks : public std::enable_shared_from_this<ProbeTasks> {
 public:
  // A ticket for the probe of `key` (the file), shared with the client's
  // other requests for it; none when the client has its share in progress
  // already.
  std::optional<ProbeTaskTicket> admit(const ProbeAsker& asker, const std::string& key);
  std::size_t in_progress() const;
  std::size_t in_progress_for(const std::string& client) const;

 private:
  friend struct detail::CountedTask;
  void finish(const detail::CountedTask& task);

  mutable std::mutex mu_;
  std::uint64_t next_id_ = 1;
  fair::Turns turns_{fair::TurnLimits{.at_once = fair::kUncapped, .client_running = kClientProbeTasks}};
  std::map<std::pair<std::string, std::string>, std::weak_ptr<detail::CountedTask>> counted_;
};

}  // namespace corvanta::decoder

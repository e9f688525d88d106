#include "app_state/probe_tasks.hpp"

namespace corvanta::decoder {

void ProbeTaskTicket::release() {
  if (auto tasks = std::move(tasks_)) tasks->finish(client_);
}

std::optional<ProbeTaskTicket> ProbeTasks::admit(const ProbeAsker& asker) {
  std::lock_guard lock(mu_);
  const fair::Arrived arrived = turns_.arrive(next_id_++, asker.client, asker.credentials, false);
  if (arrived.arrival != fair::Arrival::runs) return std::nullopt;
  return ProbeTaskTicket(shared_from_this(), asker.client);
}

void ProbeTasks::finish(const std::string& client) {
  std::lock_guard lock(mu_);
  turns_.finish(client);
}

std::size_t ProbeTasks::in_progress() const {
  std::lock_guard lock(mu_);
  return turns_.running();
}

std::size_t ProbeTasks::in_progress_for(const std::string& client) const {
  std::lock_guard lock(mu_);
  return turns_.running_for(client);
}

}  // namespace corvanta::decoder

/*
 * Lets requests with the same client and key share one counted task through a weak slot in
 * counted_. admit joins a live task or asks turns_ for a place; when the last ticket goes, the
 * task's destructor calls finish, which gives the place back. mu_ guards both steps.
 */
#include "app_state/probe_tasks.hpp"

namespace corvanta::decoder {

detail::CountedTask::~CountedTask() {
  // The member still holds the ProbeTasks here, so its mutex outlives the call.
  if (tasks) tasks->finish(*this);
}

std::optional<ProbeTaskTicket> ProbeTasks::admit(const ProbeAsker& asker, const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = counted_[{asker.client, key}];
  if (auto shared = slot.lock()) return ProbeTaskTicket(std::move(shared));
  const fair::Arrived arrived = turns_.arrive(next_id_++, asker.client, asker.credentials, false);
  if (arrived.arrival != fair::Arrival::runs) {
    // The lookup above may have just created this slot; a refusal must not leave it behind.
    counted_.erase({asker.client, key});
    return std::nullopt;
  }
  auto task = std::make_shared<detail::CountedTask>(shared_from_this(), asker.client, key);
  slot = task;
  return ProbeTaskTicket(std::move(task));
}

void ProbeTasks::finish(const detail::CountedTask& task) {
  std::lock_guard lock(mu_);
  turns_.finish(task.client);
  // A newer task of the same file may sit in the slot by now.
  auto it = counted_.find({task.client, task.key});
  if (it != counted_.end() && it->second.expired()) counted_.erase(it);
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

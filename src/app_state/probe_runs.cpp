#include "app_state/probe_runs.hpp"

namespace corvanta::decoder {

ProbeRunPermit::~ProbeRunPermit() {
  if (runs_) runs_->give_back(client_);
}

std::optional<ProbeRunPermit> ProbeRuns::try_take(const std::string& client) {
  {
    std::lock_guard lock(mu_);
    if (used_ >= kProbeRunsAtOnce) return std::nullopt;
    if (!client.empty()) {
      auto it = clients_.try_emplace(client, 0).first;
      if (it->second >= kClientProbeRuns) return std::nullopt;
      ++it->second;
    }
    ++used_;
  }
  return ProbeRunPermit(shared_from_this(), client);
}

void ProbeRuns::give_back(const std::string& client) {
  std::lock_guard lock(mu_);
  --used_;
  if (client.empty()) return;
  auto it = clients_.find(client);
  if (it != clients_.end() && --it->second == 0) clients_.erase(it);
}

}  // namespace corvanta::decoder

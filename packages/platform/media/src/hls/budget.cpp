#include "hls/budget.hpp"

namespace corvanta::media {

HlsBudgetUnit::HlsBudgetUnit(std::shared_ptr<HlsBudget> budget, std::string client)
    : budget_(std::move(budget)), client_(std::move(client)) {}

HlsBudgetUnit::~HlsBudgetUnit() {
  release_client();
  budget_->give_back();
}

void HlsBudgetUnit::release_client() {
  if (!client_.empty() && !client_released_.exchange(true)) budget_->give_back_client(client_);
}

Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> HlsBudget::take(const std::string& client) {
  {
    std::lock_guard lock(mu_);
    if (used_ >= units_) return err(BudgetRefusal::full);
    if (!client.empty()) {
      std::size_t& held = clients_[client];
      if (held >= client_units_) {
        if (held == 0) clients_.erase(client);
        return err(BudgetRefusal::client_full);
      }
      ++held;
    }
    ++used_;
  }
  return std::make_shared<HlsBudgetUnit>(shared_from_this(), client);
}

std::size_t HlsBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t HlsBudget::client_in_use(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second;
}

void HlsBudget::give_back() {
  std::lock_guard lock(mu_);
  if (used_ > 0) --used_;
}

void HlsBudget::give_back_client(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  if (--it->second == 0) clients_.erase(it);
}

}  // namespace corvanta::media

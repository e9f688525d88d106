#include "hls/budget.hpp"

#include <algorithm>

namespace corvanta::media {

HlsBudgetUnit::HlsBudgetUnit(std::shared_ptr<HlsBudget> budget, std::string client)
    : budget_(std::move(budget)), client_(std::move(client)) {}

HlsBudgetUnit::~HlsBudgetUnit() {
  release_client();
  budget_->give_back();
}

void HlsBudgetUnit::end_startup() {
  if (!client_.empty()) budget_->end_startup(*this);
}

void HlsBudgetUnit::release_client() {
  if (!client_.empty()) budget_->give_back_client(*this);
}

Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> HlsBudget::take(const std::string& client) {
  {
    std::lock_guard lock(mu_);
    if (!client.empty()) {
      auto it = clients_.find(client);
      const ClientHold held = it == clients_.end() ? ClientHold{} : it->second;
      if (held.startups >= client_startups_) return err(BudgetRefusal::client_startups_full);
      if (held.units >= client_units_) return err(BudgetRefusal::client_full);
    }
    if (used_ + reserved_for_others_locked(client) >= units_) return err(BudgetRefusal::full);
    if (!client.empty()) {
      ClientHold& held = clients_[client];
      ++held.units;
      ++held.startups;
    }
    ++used_;
  }
  return std::make_shared<HlsBudgetUnit>(shared_from_this(), client);
}

std::size_t HlsBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool HlsBudget::has_free_unit(const std::string& client) const {
  std::lock_guard lock(mu_);
  return used_ + reserved_for_others_locked(client) < units_;
}

std::size_t HlsBudget::reserved_for_others_locked(const std::string& client) const {
  auto mine = reserved_.find(client);
  return reserved_total_ - (mine == reserved_.end() ? 0 : mine->second);
}

Result<UnitReservation, BudgetRefusal> HlsBudget::reserve(const std::string& client) {
  if (client.empty()) return UnitReservation{};
  {
    std::lock_guard lock(mu_);
    auto held = clients_.find(client);
    const std::size_t startups = held == clients_.end() ? 0 : held->second.startups;
    std::size_t& reserved = reserved_[client];
    if (reserved + startups >= client_startups_) {
      if (reserved == 0) reserved_.erase(client);
      return err(BudgetRefusal::client_startups_full);
    }
    ++reserved;
    ++reserved_total_;
  }
  return UnitReservation(shared_from_this(), client);
}

void HlsBudget::unreserve(const std::string& client) {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mu_);
    auto it = reserved_.find(client);
    if (it == reserved_.end()) return;
    --reserved_total_;
    if (--it->second == 0) reserved_.erase(it);
    now = ++give_backs_;
  }
  // Free for all again: anyone waiting may look.
  given_back_.send(now);
}

UnitReservation& UnitReservation::operator=(UnitReservation&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::move(other.budget_);
    client_ = std::move(other.client_);
  }
  return *this;
}

void UnitReservation::release() {
  if (auto budget = std::move(budget_)) budget->unreserve(client_);
  budget_.reset();
}

std::size_t HlsBudget::client_in_use(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.units;
}

std::size_t HlsBudget::client_startups(const std::string& client) const {
  std::lock_guard lock(mu_);
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.startups;
}

std::vector<std::string> HlsBudget::clients_holding_most_beyond(const std::string& client) const {
  std::vector<std::string> richest;
  if (client.empty()) return richest;
  std::lock_guard lock(mu_);
  auto own = clients_.find(client);
  const std::size_t held_by_client = own == clients_.end() ? 0 : own->second.units;
  std::size_t most = 0;
  for (const auto& [name, held] : clients_) most = std::max(most, held.units);
  if (most <= held_by_client) return richest;
  for (const auto& [name, held] : clients_)
    if (held.units == most) richest.push_back(name);
  return richest;
}

void HlsBudget::give_back() {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mu_);
    if (used_ > 0) --used_;
    now = ++give_backs_;
  }
  given_back_.send(now);
}

void HlsBudget::end_startup(HlsBudgetUnit& unit) {
  std::lock_guard lock(mu_);
  if (!unit.starting_ || unit.client_released_) return;
  unit.starting_ = false;
  auto it = clients_.find(unit.client_);
  if (it != clients_.end() && it->second.startups > 0) --it->second.startups;
}

void HlsBudget::give_back_client(HlsBudgetUnit& unit) {
  std::lock_guard lock(mu_);
  if (unit.client_released_) return;
  unit.client_released_ = true;
  auto it = clients_.find(unit.client_);
  if (it == clients_.end()) return;
  if (unit.starting_ && it->second.startups > 0) --it->second.startups;
  if (it->second.units > 0) --it->second.units;
  if (it->second.units == 0) clients_.erase(it);
}

}  // namespace corvanta::media

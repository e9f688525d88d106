/*
 * Counts HLS work in units, in total and per client, and keeps units back for clients that made
 * room. Every count lives in HlsBudget under mu_; HlsBudgetUnit and UnitReservation are handles
 * whose destructors return what they stand for. A unit goes from start-up to registered to
 * released for its client, and is free for others only when the handle dies. Each return sends a
 * new number to the subscribers, after the lock is dropped. The budget must be owned by a
 * shared_ptr, since handles are made with shared_from_this.
 */
#include "hls/budget.hpp"

#include <algorithm>

namespace corvanta::media {

// Only records the unit; take_counted has already counted it. One built elsewhere would give back
// a unit that was never taken.
HlsBudgetUnit::HlsBudgetUnit(std::shared_ptr<HlsBudget> budget, std::string client, bool startup)
    : budget_(std::move(budget)), client_(std::move(client)), starting_(startup) {}

HlsBudgetUnit::~HlsBudgetUnit() {
  // The client's count drops before give_back wakes the waiters, so a start of the same client
  // that then looks is not refused over this unit.
  release_client();
  budget_->give_back();
}

void HlsBudgetUnit::end_startup() {
  if (!client_.empty()) budget_->end_startup(*this);
}

void HlsBudgetUnit::release_client() {
  if (!client_.empty()) budget_->give_back_client(*this);
}

Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> HlsBudget::take(const std::string& client,
                                                                      UnitReservation* kept) {
  return take_counted(client, true, kept);
}

Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> HlsBudget::take_spare(const std::string& client) {
  return take_counted(client, false, nullptr);
}

Result<std::shared_ptr<HlsBudgetUnit>, BudgetRefusal> HlsBudget::take_counted(const std::string& client,
                                                                              bool startup, UnitReservation* kept) {
  // A reservation of another budget or another client is ignored, and stays with its holder.
  const bool consumes = kept && kept->budget_.get() == this && kept->client_ == client;
  {
    std::lock_guard lock(mu_);
    if (!client.empty()) {
      auto it = clients_.find(client);
      // Works on a copy, so that a refused client leaves no empty entry in clients_.
      const ClientHold held = it == clients_.end() ? ClientHold{} : it->second;
      if (startup && held.startups >= client_startups_) return err(BudgetRefusal::client_startups_full);
      if (held.units >= client_units_) return err(BudgetRefusal::client_full);
    }
    if (!free_for_locked(client, consumes)) return err(BudgetRefusal::full);
    if (!client.empty()) {
      ClientHold& held = clients_[client];
      ++held.units;
      if (startup) ++held.startups;
    }
    ++used_;
    if (consumes) unreserve_locked(client);
  }
  // Its claim was already removed under the lock; without this reset its destructor would remove a
  // second one, perhaps a sibling's.
  if (consumes) kept->budget_.reset();
  return std::make_shared<HlsBudgetUnit>(shared_from_this(), client, startup);
}

std::size_t HlsBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool HlsBudget::has_free_unit(const std::string& client) const {
  std::lock_guard lock(mu_);
  return free_for_locked(client, true);
}

bool HlsBudget::free_for_locked(const std::string& client, bool kept) const {
  if (used_ >= units_) return false;
  // Each reservation claims a unit as one comes back, whichever comes first.
  if (kept && !client.empty() && reserved_.contains(client)) return true;
  // With 12 units, 10 used and 2 reserved, 2 > 2 fails and a start without a reservation is
  // refused, though its holder could take one. The check above keeps the subtraction from
  // wrapping.
  return units_ - used_ > reserved_total_;
}

Result<UnitReservation, BudgetRefusal> HlsBudget::reserve(const std::string& client) {
  if (client.empty()) return UnitReservation{};
  {
    std::lock_guard lock(mu_);
    auto held = clients_.find(client);
    const std::size_t startups = held == clients_.end() ? 0 : held->second.startups;
    std::size_t& reserved = reserved_[client];
    if (reserved + startups >= client_startups_) {
      // The lookup above may have just made this entry. A zero left behind would make contains()
      // report a reservation that does not exist.
      if (reserved == 0) reserved_.erase(client);
      return err(BudgetRefusal::client_startups_full);
    }
    ++reserved;
    ++reserved_total_;
  }
  return UnitReservation(shared_from_this(), client);
}

void HlsBudget::unreserve_locked(const std::string& client) {
  auto it = reserved_.find(client);
  if (it == reserved_.end()) return;
  // reserved_total_ is the sum of the counts in reserved_, so both change together.
  --reserved_total_;
  if (--it->second == 0) reserved_.erase(it);
}

void HlsBudget::unreserve(const std::string& client) {
  std::uint64_t now = 0;
  {
    std::lock_guard lock(mu_);
    if (!reserved_.contains(client)) return;
    unreserve_locked(client);
    now = ++give_backs_;
  }
  // Free for all again: anyone waiting may look.
  given_back_.send(now);
}

UnitReservation& UnitReservation::operator=(UnitReservation&& other) noexcept {
  if (this != &other) {
    // Gives up the reservation held so far; assigning to itself must not reach this, or it would
    // lose its own.
    release();
    budget_ = std::move(other.budget_);
    client_ = std::move(other.client_);
  }
  return *this;
}

void UnitReservation::release() {
  // Moving the pointer out first makes a second release do nothing, and keeps the budget alive
  // during the call.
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

std::map<std::string, std::size_t, std::less<>> HlsBudget::held_by_clients(const UnitReservation* asking) const {
  std::map<std::string, std::size_t, std::less<>> held;
  std::lock_guard lock(mu_);
  for (const auto& [name, hold] : clients_) held[name] += hold.units;
  for (const auto& [name, count] : reserved_) held[name] += count;
  if (asking && asking->budget_.get() == this) {
    // A client with 2 units and this one reservation counts 3 above and is reported with 2; at
    // zero it is left out altogether.
    auto it = held.find(asking->client_);
    if (it != held.end() && --it->second == 0) held.erase(it);
  }
  return held;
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
  // Cleared so that give_back_client does not take the same start-up off again. Spare units begin
  // with it false.
  unit.starting_ = false;
  auto it = clients_.find(unit.client_);
  if (it != clients_.end() && it->second.startups > 0) --it->second.startups;
}

void HlsBudget::give_back_client(HlsBudgetUnit& unit) {
  std::lock_guard lock(mu_);
  if (unit.client_released_) return;
  // An early release_client is followed by the one in the destructor; this flag makes the second
  // one count nothing.
  unit.client_released_ = true;
  auto it = clients_.find(unit.client_);
  if (it == clients_.end()) return;
  if (unit.starting_ && it->second.startups > 0) --it->second.startups;
  if (it->second.units > 0) --it->second.units;
  // Clients without units are dropped, so the map does not grow with every client ever seen.
  if (it->second.units == 0) clients_.erase(it);
}

}  // namespace corvanta::media

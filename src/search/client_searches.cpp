/*
 * Counts running searches per client under one mutex: enter raises the count and the returned
 * Place lowers it when destroyed, even after the ClientSearches itself is gone.
 */
#include "search/client_searches.hpp"

#include "auth/client_address.hpp"

namespace corvanta::search {

ClientSearches::Place::~Place() {
  // Empty after a move, so only the last holder gives the place back.
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  auto it = state_->running.find(client_);
  if (it != state_->running.end() && --it->second == 0) state_->running.erase(it);
}

ClientSearches::ClientSearches(std::size_t per_client) : state_(std::make_shared<State>()) {
  state_->per_client = per_client;
}

std::optional<ClientSearches::Place> ClientSearches::enter(const net_guard::address& client) {
  std::string key = auth::client_key(client);
  std::lock_guard lock(state_->mu);
  std::size_t& held = state_->running[key];
  if (held >= state_->per_client) return std::nullopt;
  ++held;
  return Place(state_, std::move(key));
}

}  // namespace corvanta::search

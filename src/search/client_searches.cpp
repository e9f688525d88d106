#include "search/client_searches.hpp"

namespace corvanta::search {

net_guard::address search_client_key(const net_guard::address& client) {
  const net_guard::address plain = net_guard::canonical_ip(client);
  return plain.is_v6() ? net_guard::ipv6_prefix(plain, 4) : plain;
}

ClientSearches::Place::~Place() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  auto it = state_->running.find(client_);
  if (it != state_->running.end() && --it->second == 0) state_->running.erase(it);
}

ClientSearches::ClientSearches(std::size_t per_client) : state_(std::make_shared<State>()) {
  state_->per_client = per_client;
}

std::optional<ClientSearches::Place> ClientSearches::enter(const net_guard::address& client) {
  const net_guard::address key = search_client_key(client);
  std::lock_guard lock(state_->mu);
  std::size_t& held = state_->running[key];
  if (held >= state_->per_client) return std::nullopt;
  ++held;
  return Place(state_, key);
}

}  // namespace corvanta::search

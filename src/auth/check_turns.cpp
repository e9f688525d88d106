/*
 * Counts running and waiting checks per client to decide who runs, waits or is refused. arrive
 * takes a free slot at once or queues the check, perhaps displacing a waiter; finish and leave
 * only give up a place. A slot freed by finish reaches a waiter only through grant, so grant has
 * to come before the next arrive, or the newcomer takes the slot ahead of the queue.
 */
#include "auth/check_turns.hpp"

#include <algorithm>
#include <iterator>

#include "lib/fair_share.hpp"

namespace corvanta::auth {

void CheckTurns::start(const std::string& client) {
  Client& c = clients_[client];
  ++c.running;
  // Counting up before use keeps 0 for a client never served.
  c.served = ++serial_;
  ++running_;
}

void CheckTurns::drop_if_idle(const std::string& client) {
  auto it = clients_.find(client);
  if (it != clients_.end() && it->second.running == 0 && it->second.waiting == 0) clients_.erase(it);
}

void CheckTurns::forget_waiter(std::vector<Waiter>::iterator it) {
  const std::string client = std::move(it->client);
  waiters_.erase(it);
  --clients_.at(client).waiting;
  drop_if_idle(client);
}

CheckArrived CheckTurns::arrive(std::uint64_t id, const std::string& client) {
  Client& mine = clients_[client];
  if (mine.running + mine.waiting >= limits_.per_client) {
    drop_if_idle(client);
    return {CheckArrival::refused, std::nullopt};
  }
  if (running_ < limits_.slots) {
    start(client);
    return {CheckArrival::runs, std::nullopt};
  }
  std::optional<std::uint64_t> displaced;
  if (waiters_.size() >= limits_.waiting) {
    auto standing = [this](const Waiter& w) { return fair::Standing{clients_.at(w.client).waiting, false}; };
    // Newest first: of equals, the newest place is taken.
    auto taken = fair::pick_giving_way(waiters_.rbegin(), waiters_.rend(), fair::Standing{mine.waiting, false},
                                       standing);
    if (taken == waiters_.rend()) {
      // The lookup at the top may have created this entry, and a refused newcomer must not leave
      // it behind.
      drop_if_idle(client);
      return {CheckArrival::refused, std::nullopt};
    }
    displaced = taken->id;
    // base() of a reverse iterator is one element further on in forward order, so stepping once
    // first gives the taken waiter itself.
    forget_waiter(std::next(taken).base());
  }
  waiters_.push_back({id, client});
  ++clients_.at(client).waiting;
  return {CheckArrival::waits, displaced};
}

void CheckTurns::finish(const std::string& client) {
  auto it = clients_.find(client);
  if (it == clients_.end() || it->second.running == 0) return;
  --it->second.running;
  --running_;
  drop_if_idle(client);
}

// Also false for a waiter already granted: it holds a slot, which only finish gives back.
bool CheckTurns::leave(std::uint64_t id) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return false;
  forget_waiter(it);
  return true;
}

std::vector<std::uint64_t> CheckTurns::grant() {
  std::vector<std::uint64_t> granted;
  while (running_ < limits_.slots && !waiters_.empty()) {
    // Rebuilt each round, because erasing invalidates the iterators and each start changes the
    // standings. With two free slots and waiters A, A, B, a first turn for A leaves it with one
    // running, so B with none gets the second.
    std::vector<std::vector<Waiter>::iterator> order;
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) order.push_back(it);
    // The tie-break among equals: the client served least recently, then
    // the waiter that came first.
    std::stable_sort(order.begin(), order.end(), [this](auto a, auto b) {
      return clients_.at(a->client).served < clients_.at(b->client).served;
    });
    auto next = *fair::pick_next(order.begin(), order.end(), [this](auto it) {
      return fair::Standing{clients_.at(it->client).running, false};
    });
    const Waiter w = *next;
    waiters_.erase(next);
    --clients_.at(w.client).waiting;
    start(w.client);
    granted.push_back(w.id);
  }
  return granted;
}

}  // namespace corvanta::auth

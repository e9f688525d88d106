/*
 * Keeps the books of a bound that several clients share: who runs, who waits and who is next. Each
 * client's entry counts its running and waiting requests, waiters_ keeps the waiting ones in order
 * of arrival, and running_ is the total of the running counts. A request enters through arrive and
 * ends through finish or, while waiting, through leave. Those two only free places, so the caller
 * has to call grant afterwards to start waiters and learn their ids.
 */
#include "lib/fair_turns.hpp"

#include <algorithm>
#include <iterator>

#include "lib/fair_share.hpp"

namespace corvanta::fair {

// The empty client may use the whole bound. The even split applies only while some other client
// waits: with 6 places, 3 named clients and a client limit of 4, each may run 2, but 4 when nobody
// else waits.
std::size_t Turns::share_of(const std::string& client) const {
  if (client.empty()) return limits_.at_once;
  if (!limits_.even_split) return limits_.client_running;
  const bool others_wait =
      std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.client != client; });
  if (!others_wait) return limits_.client_running;
  // Idle entries are erased by drop_if_idle, so the named entries are the clients that want
  // places.
  const auto wanting = static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.first.empty(); }));
  return even_share(limits_.at_once, wanting, limits_.client_running);
}

bool Turns::within_share(const std::string& client) const { return running_for(client) < share_of(client); }

bool Turns::may_run(const std::string& client) const { return running_ < limits_.at_once && within_share(client); }

void Turns::start(const std::string& client) {
  Client& c = clients_[client];
  ++c.running;
  // A growing stamp: a lower value means the client was served longer ago, which next_within_share
  // uses to break ties.
  c.served = ++serial_;
  ++running_;
}

void Turns::drop_if_idle(const std::string& client) {
  auto it = clients_.find(client);
  if (it != clients_.end() && it->second.running == 0 && it->second.waiting == 0) clients_.erase(it);
}

Arrived Turns::arrive(std::uint64_t id, const std::string& client, bool credentials, bool may_wait) {
  // Counted among the clients wanting places from here on.
  Client& mine = clients_[client];
  const bool own = client.empty();
  // Running and waiting requests count together here, and the empty client is exempt.
  const bool over_held = !own && mine.running + mine.waiting >= limits_.client_held;
  if (!over_held && may_run(client)) {
    start(client);
    return {Arrival::runs, std::nullopt};
  }
  if (over_held || !may_wait || (!own && mine.waiting >= limits_.client_waiting)) {
    drop_if_idle(client);
    return {Arrival::refused, std::nullopt};
  }
  std::optional<std::uint64_t> displaced;
  // With a full queue the newcomer must displace a waiter or be refused. Standing counts waiting
  // places here, not running ones: at equal credentials, a newcomer with none waiting displaces
  // only a client with at least two.
  if (waiters_.size() >= limits_.waiting) {
    auto standing = [this](const Waiter& w) { return Standing{clients_.at(w.client).waiting, w.credentials}; };
    // Newest first: of equals, the newest place is taken.
    auto taken = pick_giving_way(waiters_.rbegin(), waiters_.rend(), Standing{mine.waiting, credentials}, standing);
    if (taken == waiters_.rend()) {
      drop_if_idle(client);
      return {Arrival::refused, std::nullopt};
    }
    const Waiter gone = *taken;
    // A reverse iterator's base() lies one past its element, so the iterator is advanced first to
    // erase the right one.
    waiters_.erase(std::next(taken).base());
    // This can be the arriving client itself, when its new request has credentials and its waiting
    // one has none.
    --clients_.at(gone.client).waiting;
    if (gone.client != client) drop_if_idle(gone.client);  // `mine` stays
    displaced = gone.id;
  }
  waiters_.push_back({id, client, credentials});
  ++mine.waiting;
  return {Arrival::waits, displaced};
}

void Turns::finish(const std::string& client) {
  auto it = clients_.find(client);
  // An unknown or idle client is ignored, which keeps the unsigned counts from wrapping below
  // zero.
  if (it == clients_.end() || it->second.running == 0 || running_ == 0) return;
  --it->second.running;
  --running_;
  drop_if_idle(client);
}

// False means the id is not waiting, for instance because it was already granted or displaced.
bool Turns::leave(std::uint64_t id) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return false;
  // Copied, because the erase destroys the waiter that holds the name.
  const std::string client = it->client;
  waiters_.erase(it);
  --clients_.at(client).waiting;
  drop_if_idle(client);
  return true;
}

std::vector<Turns::Waiter>::const_iterator Turns::next_within_share() const {
  std::vector<std::vector<Waiter>::const_iterator> allowed;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
    if (within_share(it->client)) allowed.push_back(it);
  // pick_next keeps the first of equals, so this order favours the client served longest ago, and
  // the stable sort leaves one client's waiters in order of arrival.
  std::stable_sort(allowed.begin(), allowed.end(), [this](auto a, auto b) {
    return clients_.at(a->client).served < clients_.at(b->client).served;
  });
  auto next = pick_next(allowed.begin(), allowed.end(), [this](auto it) {
    return Standing{clients_.at(it->client).running, it->credentials};
  });
  return next == allowed.end() ? waiters_.end() : *next;
}

std::vector<Turns::Waiter>::iterator Turns::next_in_turn() {
  if (running_ >= limits_.at_once) return waiters_.end();
  // Turns the const iterator into a mutable one by its offset; the end maps to the end.
  return waiters_.begin() + (next_within_share() - waiters_.cbegin());
}

// Does not look at free places, so it names the next waiter within its share even while the bound
// is full.
std::optional<Standing> Turns::next_waiting() const {
  auto next = next_within_share();
  if (next == waiters_.end()) return std::nullopt;
  return Standing{running_for(next->client), next->credentials};
}

std::vector<std::uint64_t> Turns::grant() {
  std::vector<std::uint64_t> granted;
  // The choice is made anew each round, because every start changes the running counts and may
  // change the shares.
  for (auto next = next_in_turn(); next != waiters_.end(); next = next_in_turn()) {
    // Copied before the erase, which invalidates next.
    const Waiter w = *next;
    waiters_.erase(next);
    --clients_.at(w.client).waiting;
    start(w.client);
    granted.push_back(w.id);
  }
  return granted;
}

std::size_t Turns::running_for(const std::string& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.running;
}

std::size_t Turns::waiting_for(const std::string& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.waiting;
}

}  // namespace corvanta::fair

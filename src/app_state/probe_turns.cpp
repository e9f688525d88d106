/*
 * Decides whether a client's probe runs now, waits or is refused, from per-client counts in
 * clients_ and a queue in waiters_. arrive takes a free run or a place in the queue. finish and
 * leave only give places back; waiters are started by grant, so a freed run reaches them only once
 * grant is called.
 */
#include "app_state/probe_turns.hpp"

#include <algorithm>
#include <iterator>

#include "lib/fair_share.hpp"

namespace corvanta::decoder {

std::size_t ProbeTurns::share_of(const std::string& client) const {
  if (client.empty()) return kProbeRunsAtOnce;
  const bool others_wait =
      std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.asker.client != client; });
  if (!others_wait) return kClientProbeRuns;
  // The empty client is left out of this count, although its waiters do trigger the split. With
  // clients a, b and c holding entries, the call below gets 8, 3 and 4.
  const auto wanting = static_cast<std::size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& entry) { return !entry.first.empty(); }));
  return fair::even_share(kProbeRunsAtOnce, wanting, kClientProbeRuns);
}

bool ProbeTurns::may_run(const std::string& client) const {
  auto it = clients_.find(client);
  const std::size_t held = it == clients_.end() ? 0 : it->second.running;
  return running_ < kProbeRunsAtOnce && held < share_of(client);
}

void ProbeTurns::start(const std::string& client) {
  Client& c = clients_[client];
  ++c.running;
  c.served = ++serial_;
  ++running_;
}

void ProbeTurns::drop_if_idle(const std::string& client) {
  auto it = clients_.find(client);
  if (it != clients_.end() && it->second.running == 0 && it->second.waiting == 0) clients_.erase(it);
}

ProbeArrived ProbeTurns::arrive(std::uint64_t id, const ProbeAsker& asker, bool may_wait) {
  // Counted among the clients wanting runs from here on.
  Client& mine = clients_[asker.client];
  if (may_run(asker.client)) {
    start(asker.client);
    return {ProbeArrival::Runs, std::nullopt};
  }
  // The empty client has no waiting bound of its own, only that of the whole queue. A refusal also
  // drops the entry made above, unless the client still runs or waits elsewhere.
  if (!may_wait || (!asker.client.empty() && mine.waiting >= kClientProbeWaiters)) {
    drop_if_idle(asker.client);
    return {ProbeArrival::Refused, std::nullopt};
  }
  std::optional<std::uint64_t> displaced;
  if (waiters_.size() >= kProbeWaiters) {
    auto standing = [this](const Waiter& w) {
      return fair::Standing{clients_.at(w.asker.client).waiting, w.asker.credentials};
    };
    // Newest first: of equals, the newest place is taken.
    auto taken = fair::pick_giving_way(waiters_.rbegin(), waiters_.rend(),
                                       fair::Standing{mine.waiting, asker.credentials}, standing);
    // The end means no queued waiter gives way, so the newcomer is refused.
    if (taken == waiters_.rend()) {
      drop_if_idle(asker.client);
      return {ProbeArrival::Refused, std::nullopt};
    }
    const Waiter gone = *taken;
    // base() of a reverse iterator lies one past its element: for the waiter at index 2 it gives
    // 3, and after one more step 2, the one to erase.
    waiters_.erase(std::next(taken).base());
    --clients_.at(gone.asker.client).waiting;
    // When the newcomer's own client gave way, its counts may both be zero now, but mine still
    // refers to the entry and is counted up below, so it must stay.
    if (gone.asker.client != asker.client) drop_if_idle(gone.asker.client);
    displaced = gone.id;
  }
  waiters_.push_back({id, asker});
  ++mine.waiting;
  return {ProbeArrival::Waits, displaced};
}

void ProbeTurns::finish(const std::string& client) {
  auto it = clients_.find(client);
  // A finish without a matching run is ignored, which keeps the counts from going below zero.
  if (it == clients_.end() || it->second.running == 0 || running_ == 0) return;
  --it->second.running;
  --running_;
  drop_if_idle(client);
}

bool ProbeTurns::leave(std::uint64_t id) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiters_.end()) return false;
  // Copied because the erase destroys the waiter that owns the string.
  const std::string client = it->asker.client;
  waiters_.erase(it);
  --clients_.at(client).waiting;
  drop_if_idle(client);
  return true;
}

std::vector<ProbeTurns::Waiter>::iterator ProbeTurns::next_in_turn() {
  // Positions in waiters_, so the sort below leaves the queue itself in order of arrival.
  std::vector<std::vector<Waiter>::iterator> allowed;
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
    if (may_run(it->asker.client)) allowed.push_back(it);
  // The tie-break among equals: the client served least recently, then the
  // waiter that came first.
  std::stable_sort(allowed.begin(), allowed.end(), [this](auto a, auto b) {
    return clients_.at(a->asker.client).served < clients_.at(b->asker.client).served;
  });
  auto next = fair::pick_next(allowed.begin(), allowed.end(), [this](auto it) {
    return fair::Standing{clients_.at(it->asker.client).running, it->asker.credentials};
  });
  return next == allowed.end() ? waiters_.end() : *next;
}

std::vector<std::uint64_t> ProbeTurns::grant() {
  std::vector<std::uint64_t> granted;
  // Chosen anew each round, since every start changes the client's running count and serial, and
  // one waiter fewer can end the even split.
  for (auto next = next_in_turn(); next != waiters_.end(); next = next_in_turn()) {
    const Waiter w = *next;
    waiters_.erase(next);
    --clients_.at(w.asker.client).waiting;
    start(w.asker.client);
    granted.push_back(w.id);
  }
  return granted;
}

std::size_t ProbeTurns::running_for(const std::string& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.running;
}

std::size_t ProbeTurns::waiting_for(const std::string& client) const {
  auto it = clients_.find(client);
  return it == clients_.end() ? 0 : it->second.waiting;
}

}  // namespace corvanta::decoder

/*
 * Hands out a bounded number of transfer slots and parks the requests that cannot have one yet.
 * enter grants, refuses or queues a request; a queued one is later completed by give_back with a
 * slot, by leave when its deadline passes or its token is raised, or by another client's enter
 * that takes its place. All of these meet at one mutex: whoever moves a waiter out of the deque
 * under it owns that waiter's completion, so no handler completes twice. Handlers are completed
 * after the mutex is let go, and the share counts always change together with the deque.
 */
#include "net_guard/transfer_gate.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "async/parked_handler.hpp"
#include "async/timeout.hpp"
#include "lib/fair_share.hpp"

namespace corvanta::net_guard {
namespace {

using GateOutcome = Result<TransferSlot, TransferRefusal>;

// A waiter's deadline: the thread that grants or cancels may stop it.
using DeadlineTimer = async::detail::RaceTimer;

struct ShareCount {
  std::size_t running = 0;
  std::size_t queued = 0;
  std::uint64_t served = 0;  // when it last got a slot; 0: not since it was idle
  // change_count erases an idle entry and its served value with it, so a client that comes back
  // later sorts as 0, ahead of those served meanwhile.
  bool idle() const { return running == 0 && queued == 0; }
};

}  // namespace

std::string refusal_text(TransferRefusal refusal) {
  switch (refusal) {
    case TransferRefusal::Busy:
      return "too many outbound requests waiting";
    case TransferRefusal::RequesterBusy:
      return "too many outbound requests from this client at once; try again when one has answered";
    case TransferRefusal::TimedOut:
      return "request timed out";
    // Leaves the switch for the return below, which also gives a text for a value outside the
    // enum.
    case TransferRefusal::Cancelled:
      break;
  }
  return "request cancelled";
}

// The methods here take no lock: the caller must hold mu. The shares are set once, in the gate's
// constructor.
struct TransferGate::State {
  using CallerKey = std::pair<TransferKind, std::string>;
  // One parked request. While it stands in waiters it is counted as queued for its kind, its
  // caller and, if it has one, its requester.
  struct Waiter {
    std::uint64_t id = 0;
    TransferParty party;
    async::detail::ParkedHandler<GateOutcome> handler;
    async::CancelRegistration registration;
    std::shared_ptr<DeadlineTimer> timer;
  };

  TransferShares shares;
  mutable std::mutex mu;
  // leave looks a waiter up by this number, since positions in the deque shift as others go.
  std::uint64_t next_id = 1;
  std::uint64_t serial = 0;  // counts the slots granted
  std::size_t running = 0;
  std::map<TransferKind, ShareCount> kinds;
  std::map<CallerKey, ShareCount> callers;
  std::map<CallerKey, ShareCount> requesters;  // by kind and requester
  std::deque<Waiter> waiters;

  // A missing key reads as zeros and adds no entry, which matches idle entries being erased.
  template <class Map, class Key>
  static ShareCount count_of(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? ShareCount{} : it->second;
  }
  // The server's own work (no requester) has no requester share.
  ShareCount requester_count(const TransferParty& p) const {
    return p.requester.empty() ? ShareCount{} : count_of(requesters, CallerKey{p.kind, p.requester});
  }
  // All four limits must have room. With the default shares a kind running 6 gets no seventh slot,
  // even with 2 of the 8 free.
  bool may_run(const TransferParty& p) const {
    return running < shares.slots && count_of(kinds, p.kind).running < shares.kind_slots &&
           count_of(callers, CallerKey{p.kind, p.origin}).running < shares.caller_slots &&
           requester_count(p).running < shares.requester_slots;
  }
  // Kept apart from may_queue because enter answers it with RequesterBusy and does not look for a
  // place to take: a client at its own limit cannot push others out.
  bool requester_may_queue(const TransferParty& p) const {
    return requester_count(p).queued < shares.requester_queued;
  }
  // The limits that another waiter's leaving can relieve; when one is reached, enter tries
  // place_to_take.
  bool may_queue(const TransferParty& p) const {
    return waiters.size() < shares.queued && count_of(kinds, p.kind).queued < shares.kind_queued &&
           count_of(callers, CallerKey{p.kind, p.origin}).queued < shares.caller_queued;
  }
  template <class Map, class Change>
  static void change_count(Map& map, typename Map::key_type key, Change change) {
    auto it = map.try_emplace(std::move(key)).first;
    change(it->second);
    if (it->second.idle()) map.erase(it);
  }
  // Applies `change` to every count of a party; idle entries are dropped.
  template <class Change>
  void update(const TransferParty& p, Change change) {
    // A decrement must be given the same party as its increment: taking one from an entry that is
    // not there would create it at zero and wrap the unsigned count.
    change_count(kinds, p.kind, change);
    change_count(callers, CallerKey{p.kind, p.origin}, change);
    if (!p.requester.empty()) change_count(requesters, CallerKey{p.kind, p.requester}, change);
  }
  // The caller has checked may_run. The serial rises with each grant, so a smaller served means
  // served longer ago.
  void start(const TransferParty& p) {
    ++running;
    const std::uint64_t now = ++serial;
    update(p, [now](ShareCount& n) {
      ++n.running;
      n.served = now;
    });
  }
  // Of the waiters whose shares allow them, the one fair::pick_next puts
  // first by what its client runs of the kind; among equals the client
  // served least recently (one idle since counts as never), then the waiter
  // that came first. The server's own work counts as holding nothing.
  std::deque<Waiter>::iterator next_granted() {
    // These iterators hold only until the deque changes, so the caller must be done with the
    // returned one before it adds or erases a waiter.
    std::vector<std::deque<Waiter>::iterator> allowed;
    for (auto it = waiters.begin(); it != waiters.end(); ++it)
      if (may_run(it->party)) allowed.push_back(it);
    // The list starts in arrival order, and a stable sort keeps it among equals: waiters with
    // served 5, 0, 5 are offered as 0, 5, 5, the two fives still in order of arrival.
    std::stable_sort(allowed.begin(), allowed.end(), [this](auto a, auto b) {
      return requester_count(a->party).served < requester_count(b->party).served;
    });
    auto next = fair::pick_next(allowed.begin(), allowed.end(), [this](auto it) {
      return fair::Standing{requester_count(it->party).running, false};
    });
    return next == allowed.end() ? waiters.end() : *next;
  }
  // With the queue full for `p`: the waiter, of p's kind and made for a
  // client, that gives way to p's requester by what each waits with
  // (fair::pick_giving_way, the newest of equals) and whose place is enough
  // for p; none otherwise.
  std::deque<Waiter>::iterator place_to_take(const TransferParty& p) {
    // The server's own work takes nobody's place, and the loop below never offers its places
    // either.
    if (p.requester.empty()) return waiters.end();
    std::vector<std::deque<Waiter>::iterator> enough;
    // Walked from the back, so the newest waiters are offered first.
    for (auto it = waiters.end(); it != waiters.begin();) {
      --it;
      const TransferParty& w = it->party;
      if (w.kind != p.kind || w.requester.empty() || w.requester == p.requester) continue;
      const std::size_t same_origin = w.origin == p.origin ? 1 : 0;
      // Would p fit with this waiter gone? With the default shares, an origin with 16 queued is
      // helped only by a waiter for that same origin (16 - 1 < 16); one for another origin leaves
      // it at 16. Subtracting cannot wrap, as the waiter is itself counted in the queue and in p's
      // kind.
      if (waiters.size() - 1 < shares.queued && count_of(kinds, p.kind).queued - 1 < shares.kind_queued &&
          count_of(callers, CallerKey{p.kind, p.origin}).queued - same_origin < shares.caller_queued)
        enough.push_back(it);
    }
    auto waits_with = [this](auto it) { return fair::Standing{requester_count(it->party).queued, false}; };
    auto taken =
        fair::pick_giving_way(enough.begin(), enough.end(), fair::Standing{requester_count(p).queued, false}, waits_with);
    return taken == enough.end() ? waiters.end() : *taken;
  }
};

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back before it is overwritten, or it would stay counted as running
    // for good. The self check keeps a slot moved onto itself from being given up.
    release();
    gate_ = std::move(other.gate_);
    party_ = std::move(other.party_);
  }
  return *this;
}

void TransferSlot::release() {
  // Moving gate_ out first makes a second release, or the destructor after one, do nothing; the
  // local pointer keeps the gate alive through the call.
  if (auto gate = std::move(gate_)) gate->give_back(party_);
}

TransferGate::TransferGate(TransferShares shares) : state_(std::make_unique<State>()) { state_->shares = shares; }
// Defined here because the unique_ptr can delete State only where it is a complete type.
TransferGate::~TransferGate() = default;

std::shared_ptr<TransferGate> TransferGate::create(TransferShares shares) {
  // The constructor is private, so make_shared cannot reach it. The gate must be owned by a
  // shared_ptr, as enter and give_back call shared_from_this.
  return std::shared_ptr<TransferGate>(new TransferGate(shares));
}

boost::asio::awaitable<GateOutcome> TransferGate::enter(TransferParty party,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       async::CancelToken cancel) {
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiate = [self, ex, party = std::move(party), deadline, cancel](auto handler) mutable {
    async::detail::ParkedHandler<GateOutcome> parked(std::move(handler));
    State& s = *self->state_;
    std::uint64_t id;
    {
      // The id has a short lock of its own, released before on_cancel: the callback takes the same
      // mutex in leave and must not meet it held by this thread.
      std::lock_guard lock(s.mu);
      id = s.next_id++;
    }
    // Registered before the checks below: a raise from now on either finds
    // the waiter or is seen by them.
    std::weak_ptr<TransferGate> weak = self;
    // The registration ends up in a waiter that the gate owns, so a strong pointer here would make
    // a cycle and keep the gate alive.
    async::CancelRegistration registration = cancel.on_cancel([weak, id] {
      if (auto gate = weak.lock()) gate->leave(id, TransferRefusal::Cancelled);
    });
    std::unique_lock lock(s.mu);
    std::optional<TransferRefusal> refusal;
    if (cancel.cancelled()) {
      refusal = TransferRefusal::Cancelled;
    } else if (s.may_run(party)) {
      s.start(party);
      // A TransferSlot that is dropped calls give_back, which locks the same mutex, so completion
      // must come after the unlock.
      lock.unlock();
      parked.complete(TransferSlot(self, std::move(party)));
      return;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      refusal = TransferRefusal::TimedOut;
    } else if (!s.requester_may_queue(party)) {
      refusal = TransferRefusal::RequesterBusy;
    }
    // A full queue: a client waiting with at least two places more than
    // this one's gives up its newest, refused as beyond its share.
    std::optional<State::Waiter> displaced;
    if (!refusal && !s.may_queue(party)) {
      auto taken = s.place_to_take(party);
      if (taken == s.waiters.end()) {
        refusal = TransferRefusal::Busy;
      } else {
        displaced.emplace(std::move(*taken));
        s.waiters.erase(taken);
        s.update(displaced->party, [](ShareCount& n) { --n.queued; });
      }
    }
    if (refusal) {
      lock.unlock();
      parked.complete(err(*refusal));
      return;
    }
    // Armed under the lock: if the deadline passes at once, leave waits for the mutex and then
    // finds the waiter queued. If the timer fires after a grant, leave finds no such id and does
    // nothing.
    auto timer = std::make_shared<DeadlineTimer>(ex);
    timer->timer.expires_at(deadline);
    timer->timer.async_wait([weak, id](boost::system::error_code ec) {
      if (ec) return;
      if (auto gate = weak.lock()) gate->leave(id, TransferRefusal::TimedOut);
    });
    s.update(party, [](ShareCount& n) { ++n.queued; });
    s.waiters.push_back(State::Waiter{id, std::move(party), std::move(parked), std::move(registration), timer});
    lock.unlock();
    if (displaced) {
      displaced->timer->cancel_from_anywhere(displaced->timer);
      displaced->handler.complete(err(TransferRefusal::RequesterBusy));
    }
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(GateOutcome)>(
      std::move(initiate), boost::asio::use_awaitable);
}

void TransferGate::give_back(const TransferParty& party) {
  State& s = *state_;
  std::vector<State::Waiter> granted;
  {
    std::lock_guard lock(s.mu);
    --s.running;
    s.update(party, [](ShareCount& n) { --n.running; });
    // Waiters in turn whose shares now allow them (see next_granted); the
    // others keep their places.
    while (s.running < s.shares.slots) {
      auto it = s.next_granted();
      if (it == s.waiters.end()) break;
      // Counts first, then the move, then the erase: update and start still read the party that
      // the move takes away.
      s.update(it->party, [](ShareCount& n) { --n.queued; });
      s.start(it->party);
      granted.push_back(std::move(*it));
      s.waiters.erase(it);
    }
  }
  for (auto& w : granted) {
    w.timer->cancel_from_anywhere(w.timer);
    w.handler.complete(TransferSlot(shared_from_this(), std::move(w.party)));
  }
}

// An id that is no longer queued was already granted, displaced or removed, and the call then
// changes nothing.
void TransferGate::leave(std::uint64_t id, TransferRefusal why) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
    if (it->id != id) continue;
    State::Waiter gone = std::move(*it);
    s.waiters.erase(it);
    s.update(gone.party, [](ShareCount& n) { --n.queued; });
    lock.unlock();
    gone.timer->cancel_from_anywhere(gone.timer);
    gone.handler.complete(err(why));
    return;
  }
}

TransferCounts TransferGate::counts() const {
  std::lock_guard lock(state_->mu);
  return {state_->running, state_->waiters.size()};
}

TransferCounts TransferGate::counts(TransferKind kind, const std::string& origin) const {
  std::lock_guard lock(state_->mu);
  const ShareCount n = State::count_of(state_->callers, State::CallerKey{kind, origin});
  return {n.running, n.queued};
}

// An empty requester gives zeros, since the server's own work is not counted under any requester.
TransferCounts TransferGate::requester_counts(TransferKind kind, const std::string& requester) const {
  std::lock_guard lock(state_->mu);
  const ShareCount n = State::count_of(state_->requesters, State::CallerKey{kind, requester});
  return {n.running, n.queued};
}

}  // namespace corvanta::net_guard

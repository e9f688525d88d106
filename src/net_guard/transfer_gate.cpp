#include "net_guard/transfer_gate.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "async/parked_handler.hpp"
#include "async/timeout.hpp"

namespace corvanta::net_guard {
namespace {

using GateOutcome = Result<TransferSlot, TransferRefusal>;

// A waiter's deadline: the thread that grants or cancels may stop it.
using DeadlineTimer = async::detail::RaceTimer;

struct ShareCount {
  std::size_t running = 0;
  std::size_t queued = 0;
  bool idle() const { return running == 0 && queued == 0; }
};

}  // namespace

std::string refusal_text(TransferRefusal refusal) {
  switch (refusal) {
    case TransferRefusal::Busy:
      return "too many outbound requests waiting";
    case TransferRefusal::TimedOut:
      return "request timed out";
    case TransferRefusal::Cancelled:
      break;
  }
  return "request cancelled";
}

struct TransferGate::State {
  using CallerKey = std::pair<TransferKind, std::string>;
  struct Waiter {
    std::uint64_t id = 0;
    TransferKind kind = TransferKind::Other;
    std::string origin;
    async::detail::ParkedHandler<GateOutcome> handler;
    async::CancelRegistration registration;
    std::shared_ptr<DeadlineTimer> timer;
  };

  TransferShares shares;
  mutable std::mutex mu;
  std::uint64_t next_id = 1;
  std::size_t running = 0;
  std::map<TransferKind, ShareCount> kinds;
  std::map<CallerKey, ShareCount> callers;
  std::deque<Waiter> waiters;

  template <class Map, class Key>
  static ShareCount count_of(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? ShareCount{} : it->second;
  }
  bool may_run(TransferKind kind, const std::string& origin) const {
    return running < shares.slots && count_of(kinds, kind).running < shares.kind_slots &&
           count_of(callers, CallerKey{kind, origin}).running < shares.caller_slots;
  }
  bool may_queue(TransferKind kind, const std::string& origin) const {
    return waiters.size() < shares.queued && count_of(kinds, kind).queued < shares.kind_queued &&
           count_of(callers, CallerKey{kind, origin}).queued < shares.caller_queued;
  }
  // Applies `change` to both counts of a caller; idle entries are dropped.
  template <class Change>
  void update(TransferKind kind, const std::string& origin, Change change) {
    auto k = kinds.try_emplace(kind).first;
    change(k->second);
    if (k->second.idle()) kinds.erase(k);
    auto c = callers.try_emplace(CallerKey{kind, origin}).first;
    change(c->second);
    if (c->second.idle()) callers.erase(c);
  }
  void start(TransferKind kind, const std::string& origin) {
    ++running;
    update(kind, origin, [](ShareCount& n) { ++n.running; });
  }
};

TransferSlot& TransferSlot::operator=(TransferSlot&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    kind_ = other.kind_;
    origin_ = std::move(other.origin_);
  }
  return *this;
}

void TransferSlot::release() {
  if (auto gate = std::move(gate_)) gate->give_back(kind_, origin_);
}

TransferGate::TransferGate(TransferShares shares) : state_(std::make_unique<State>()) { state_->shares = shares; }
TransferGate::~TransferGate() = default;

std::shared_ptr<TransferGate> TransferGate::create(TransferShares shares) {
  return std::shared_ptr<TransferGate>(new TransferGate(shares));
}

boost::asio::awaitable<GateOutcome> TransferGate::enter(TransferKind kind, std::string origin,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       async::CancelToken cancel) {
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  auto initiate = [self, ex, kind, origin = std::move(origin), deadline, cancel](auto handler) mutable {
    async::detail::ParkedHandler<GateOutcome> parked(std::move(handler));
    State& s = *self->state_;
    std::uint64_t id;
    {
      std::lock_guard lock(s.mu);
      id = s.next_id++;
    }
    // Registered before the checks below: a raise from now on either finds
    // the waiter or is seen by them.
    std::weak_ptr<TransferGate> weak = self;
    async::CancelRegistration registration = cancel.on_cancel([weak, id] {
      if (auto gate = weak.lock()) gate->leave(id, TransferRefusal::Cancelled);
    });
    std::unique_lock lock(s.mu);
    std::optional<TransferRefusal> refusal;
    if (cancel.cancelled()) {
      refusal = TransferRefusal::Cancelled;
    } else if (s.may_run(kind, origin)) {
      s.start(kind, origin);
      lock.unlock();
      parked.complete(TransferSlot(self, kind, origin));
      return;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      refusal = TransferRefusal::TimedOut;
    } else if (!s.may_queue(kind, origin)) {
      refusal = TransferRefusal::Busy;
    }
    if (refusal) {
      lock.unlock();
      parked.complete(err(*refusal));
      return;
    }
    auto timer = std::make_shared<DeadlineTimer>(ex);
    timer->timer.expires_at(deadline);
    timer->timer.async_wait([weak, id](boost::system::error_code ec) {
      if (ec) return;
      if (auto gate = weak.lock()) gate->leave(id, TransferRefusal::TimedOut);
    });
    s.update(kind, origin, [](ShareCount& n) { ++n.queued; });
    s.waiters.push_back(State::Waiter{id, kind, origin, std::move(parked), std::move(registration), timer});
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(GateOutcome)>(
      std::move(initiate), boost::asio::use_awaitable);
}

void TransferGate::give_back(TransferKind kind, const std::string& origin) {
  State& s = *state_;
  std::vector<State::Waiter> granted;
  {
    std::lock_guard lock(s.mu);
    --s.running;
    s.update(kind, origin, [](ShareCount& n) { --n.running; });
    // The first waiters in turn whose shares now allow them; the others keep
    // their places.
    for (auto it = s.waiters.begin(); it != s.waiters.end() && s.running < s.shares.slots;) {
      if (!s.may_run(it->kind, it->origin)) {
        ++it;
        continue;
      }
      s.update(it->kind, it->origin, [](ShareCount& n) { --n.queued; });
      s.start(it->kind, it->origin);
      granted.push_back(std::move(*it));
      it = s.waiters.erase(it);
    }
  }
  for (auto& w : granted) {
    w.timer->cancel_from_anywhere(w.timer);
    w.handler.complete(TransferSlot(shared_from_this(), w.kind, std::move(w.origin)));
  }
}

void TransferGate::leave(std::uint64_t id, TransferRefusal why) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
    if (it->id != id) continue;
    State::Waiter gone = std::move(*it);
    s.waiters.erase(it);
    s.update(gone.kind, gone.origin, [](ShareCount& n) { --n.queued; });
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

}  // namespace corvanta::net_guard

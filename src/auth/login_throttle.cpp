/*
 * Limits password guessing per peer and the number of key derivations under way at once. begin
 * counts a check against its peer and hands out an Attempt; take_slot then queues it for a slot,
 * and settling or dropping the Attempt gives back the slot and the count. One mutex guards the
 * peers, the turns and the waiters, and waiters are woken only after it is released. An Attempt
 * holds a plain pointer to its throttle, so the throttle must outlive it.
 */
#include "auth/login_throttle.hpp"

#include <algorithm>

#include "auth/client_address.hpp"

namespace corvanta::auth {

namespace {

// A refusal while checks are still under way: they settle within a second
// or two, after which there is room again.
constexpr std::chrono::seconds kBusyWait{1};

LoginThrottle::Refusal busy() { return {LoginThrottle::Refusal::Reason::busy, kBusyWait}; }

}  // namespace

LoginThrottle::Attempt::Attempt(LoginThrottle* throttle, std::string key)
    : throttle_(throttle), key_(std::move(key)) {}

// The source is left with no throttle and no slot, so its destructor settles nothing and the check
// is counted once.
LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      key_(std::move(other.key_)),
      slot_(std::exchange(other.slot_, false)) {}

// Does nothing once the attempt is settled, because settling clears throttle_.
LoginThrottle::Attempt::~Attempt() { failed(); }

void LoginThrottle::Attempt::release_slot() {
  if (throttle_ && std::exchange(slot_, false)) throttle_->finish_check(key_);
}

void LoginThrottle::Attempt::failed() {
  // The slot goes back first: release_slot needs throttle_, which the next line clears.
  release_slot();
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, Outcome::failed);
}

void LoginThrottle::Attempt::succeeded() {
  release_slot();
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, Outcome::succeeded);
}

// Called when no slot is held, so there is none to release. The peer's checking count drops and no
// failure is recorded.
void LoginThrottle::Attempt::withdraw() {
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, Outcome::withdrawn);
}

boost::asio::awaitable<Status<LoginThrottle::Refusal>> LoginThrottle::Attempt::take_slot() {
  LoginThrottle* t = throttle_;
  if (!t || slot_) co_return ok_unit();
  Entered entered = t->enter(key_);
  if (entered.arrival == fair::Arrival::waits) {
    co_await entered.waiter->notice.wait(t->limits_.max_wait);
    // The waiter's entry decides, not how the wait ended: a grant that arrives just as the time
    // runs out is still taken, so its slot is not lost.
    if (t->stop_waiting(entered.id)) entered.arrival = fair::Arrival::runs;
  }
  if (entered.arrival != fair::Arrival::runs) {
    withdraw();
    co_return err(busy());
  }
  slot_ = true;
  co_return ok_unit();
}

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, Clock::now) {}

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits),
      now_(std::move(now)),
      turns_(fair::TurnLimits{
          .at_once = limits_.max_checks, .client_held = limits_.max_peer_checks, .waiting = limits_.max_waiting}) {}

Result<LoginThrottle::Attempt, LoginThrottle::Refusal> LoginThrottle::begin(const boost::asio::ip::address& peer) {
  const auto now = now_();
  std::string key = client_key(peer);
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it != peers_.end()) {
    // Failures past the window leave from the front: with 300 seconds, one made at second 0 no
    // longer counts at second 300.
    auto& failures = it->second.failures;
    while (!failures.empty() && failures.front() + limits_.window <= now) failures.pop_front();
    if (failures.size() >= limits_.max_failures) {
      // Rounded up, so a peer that waits as told does not come back early: 12.2 seconds left gives
      // 13.
      auto wait = std::chrono::ceil<std::chrono::seconds>(failures.front() + limits_.window - now);
      return err(Refusal{Refusal::Reason::failures, std::max(wait, std::chrono::seconds(1))});
    }
    // Checks under way are counted as if they will fail: with a limit of 10, 8 failures and 2
    // running checks refuse the next one.
    if (failures.size() + it->second.checking >= limits_.max_failures) return err(busy());
  }
  if (it == peers_.end()) {
    if (peers_.size() >= limits_.max_peers && !make_room(now)) return err(busy());
    it = peers_.emplace(key, Peer{}).first;
  }
  ++it->second.checking;
  return Attempt(this, std::move(key));
}

std::size_t LoginThrottle::waiting() const {
  std::lock_guard lock(mu_);
  return turns_.waiting();
}

LoginThrottle::Entered LoginThrottle::enter(const std::string& key) {
  std::shared_ptr<Waiter> displaced;
  Entered entered;
  {
    std::lock_guard lock(mu_);
    entered.id = next_waiter_++;
    const fair::Arrived arrived = turns_.arrive(entered.id, key);
    entered.arrival = arrived.arrival;
    if (arrived.arrival == fair::Arrival::waits) {
      entered.waiter = std::make_shared<Waiter>();
      // Registered under the same lock as the arrival, so a finish_check on another thread that
      // grants this id finds the waiter.
      waiters_.emplace(entered.id, entered.waiter);
    }
    if (auto it = arrived.displaced ? waiters_.find(*arrived.displaced) : waiters_.end(); it != waiters_.end()) {
      displaced = std::move(it->second);
      waiters_.erase(it);
    }
  }
  // Woken without a slot: it finds itself gone and is refused.
  if (displaced) displaced->notice.give();
  return entered;
}

bool LoginThrottle::stop_waiting(std::uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(id);
  if (it == waiters_.end()) return false;  // displaced
  const bool granted = it->second->granted;
  if (!granted) turns_.leave(id);  // its wait passed first
  waiters_.erase(it);
  return granted;
}

void LoginThrottle::finish_check(const std::string& key) {
  // Shared ownership keeps each waiter alive until its notice is given below, even if its
  // coroutine has by then timed out and erased the map entry.
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mu_);
    turns_.finish(key);
    for (std::uint64_t id : turns_.grant()) {
      auto it = waiters_.find(id);
      if (it == waiters_.end()) continue;  // not reached: every waiter of the turns is here
      // Set under the lock and before the notice, so the woken coroutine finds it in stop_waiting.
      it->second->granted = true;
      woken.push_back(it->second);
    }
  }
  for (auto& w : woken) w->notice.give();
}

void LoginThrottle::settle(const std::string& key, Outcome outcome) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it == peers_.end()) return;  // not reached: a checking peer is never forgotten
  Peer& p = it->second;
  --p.checking;
  if (outcome == Outcome::succeeded) {
    p.failures.clear();
  } else if (outcome == Outcome::failed) {
    p.failures.push_back(now);
    while (p.failures.size() > limits_.max_failures) p.failures.pop_front();
  }
  // A peer with no failures and no checks carries no information, so its entry is dropped at once.
  // One with failures stays until a success, a later begin or make_room removes it.
  if (p.failures.empty() && p.checking == 0) peers_.erase(it);
}

// Peers with a check under way are passed over in both loops, since settle must still find their
// entry.
bool LoginThrottle::make_room(Clock::time_point now) {
  auto idle = [](const Peer& p) { return p.checking == 0; };
  for (auto it = peers_.begin(); it != peers_.end();) {
    const Peer& p = it->second;
    if (idle(p) && (p.failures.empty() || p.failures.back() + limits_.window <= now))
      it = peers_.erase(it);
    else
      ++it;
  }
  if (peers_.size() < limits_.max_peers) return true;
  // Still full: forget the idle peer whose last failure is oldest.
  auto oldest = peers_.end();
  for (auto it = peers_.begin(); it != peers_.end(); ++it) {
    if (!idle(it->second)) continue;
    // An idle peer still here has at least one failure, because the first loop erased those
    // without, so back() has an element to read.
    if (oldest == peers_.end() || it->second.failures.back() < oldest->second.failures.back()) oldest = it;
  }
  if (oldest == peers_.end()) return false;
  peers_.erase(oldest);
  return true;
}

}  // namespace corvanta::auth

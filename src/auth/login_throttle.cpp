#include "auth/login_throttle.hpp"

#include <algorithm>

#include "async/timeout.hpp"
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

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)),
      key_(std::move(other.key_)),
      slot_(std::move(other.slot_)) {}

LoginThrottle::Attempt::~Attempt() { failed(); }

void LoginThrottle::Attempt::failed() {
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, Outcome::failed);
  slot_.release();
}

void LoginThrottle::Attempt::succeeded() {
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, Outcome::succeeded);
  slot_.release();
}

void LoginThrottle::Attempt::withdraw() {
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, Outcome::withdrawn);
}

boost::asio::awaitable<Status<LoginThrottle::Refusal>> LoginThrottle::Attempt::take_slot() {
  LoginThrottle* t = throttle_;
  if (!t || slot_.held()) co_return ok_unit();
  if (auto now = t->slots_->try_acquire()) {
    slot_ = std::move(*now);
    co_return ok_unit();
  }
  if (!t->join_queue()) {
    withdraw();
    co_return err(busy());
  }
  auto slots = t->slots_;
  auto acquire = [slots](async::CancelToken cancel) { return slots->acquire(std::move(cancel)); };
  auto got = co_await async::with_timeout(t->limits_.max_wait, std::move(acquire));
  t->leave_queue();
  if (!got || !*got) {
    withdraw();
    co_return err(busy());
  }
  slot_ = std::move(**got);
  co_return ok_unit();
}

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, Clock::now) {}

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)), slots_(async::Semaphore::create(limits_.max_checks)) {}

Result<LoginThrottle::Attempt, LoginThrottle::Refusal> LoginThrottle::begin(const boost::asio::ip::address& peer) {
  const auto now = now_();
  std::string key = client_key(peer);
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it != peers_.end()) {
    auto& failures = it->second.failures;
    while (!failures.empty() && failures.front() + limits_.window <= now) failures.pop_front();
    if (failures.size() >= limits_.max_failures) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(failures.front() + limits_.window - now);
      return err(Refusal{Refusal::Reason::failures, std::max(wait, std::chrono::seconds(1))});
    }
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
  return waiting_;
}

bool LoginThrottle::join_queue() {
  std::lock_guard lock(mu_);
  if (waiting_ >= limits_.max_waiting) return false;
  ++waiting_;
  return true;
}

void LoginThrottle::leave_queue() {
  std::lock_guard lock(mu_);
  --waiting_;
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
  if (p.failures.empty() && p.checking == 0) peers_.erase(it);
}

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
    if (oldest == peers_.end() || it->second.failures.back() < oldest->second.failures.back()) oldest = it;
  }
  if (oldest == peers_.end()) return false;
  peers_.erase(oldest);
  return true;
}

}  // namespace corvanta::auth

#include "auth/login_throttle.hpp"

#include <algorithm>

#include "auth/client_address.hpp"

namespace corvanta::auth {

namespace {

// A refusal while checks are still under way: they settle within a second
// or two, after which the peer's state is known again.
constexpr std::chrono::seconds kBusyWait{1};

}  // namespace

LoginThrottle::Attempt::Attempt(LoginThrottle* throttle, std::string key)
    : throttle_(throttle), key_(std::move(key)) {}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(std::exchange(other.throttle_, nullptr)), key_(std::move(other.key_)) {}

LoginThrottle::Attempt::~Attempt() { failed(); }

void LoginThrottle::Attempt::failed() {
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, false);
}

void LoginThrottle::Attempt::succeeded() {
  if (auto* t = std::exchange(throttle_, nullptr)) t->settle(key_, true);
}

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, Clock::now) {}

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

Result<LoginThrottle::Attempt, std::chrono::seconds> LoginThrottle::begin(const boost::asio::ip::address& peer) {
  const auto now = now_();
  std::string key = client_key(peer);
  std::lock_guard lock(mu_);
  auto it = peers_.find(key);
  if (it != peers_.end()) {
    auto& failures = it->second.failures;
    while (!failures.empty() && failures.front() + limits_.window <= now) failures.pop_front();
    if (failures.size() >= limits_.max_failures) {
      auto wait = std::chrono::ceil<std::chrono::seconds>(failures.front() + limits_.window - now);
      return err(std::max(wait, std::chrono::seconds(1)));
    }
    if (failures.size() + it->second.checking >= limits_.max_failures) return err(kBusyWait);
  }
  if (checking_ >= limits_.max_checks) return err(kBusyWait);
  if (it == peers_.end()) {
    if (peers_.size() >= limits_.max_peers && !make_room(now)) return err(kBusyWait);
    it = peers_.emplace(key, Peer{}).first;
  }
  ++it->second.checking;
  ++checking_;
  return Attempt(this, std::move(key));
}

void LoginThrottle::settle(const std::string& key, bool ok) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  --checking_;
  auto it = peers_.find(key);
  if (it == peers_.end()) return;  // not reached: a checking peer is never forgotten
  Peer& p = it->second;
  --p.checking;
  if (ok) {
    p.failures.clear();
  } else {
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

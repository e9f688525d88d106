#include "auth/login_throttle.hpp"

#include <algorithm>

#include "auth/client_address.hpp"

namespace corvanta::auth {

LoginThrottle::LoginThrottle() : LoginThrottle(Limits{}, Clock::now) {}

LoginThrottle::LoginThrottle(Limits limits, std::function<Clock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

std::optional<std::chrono::seconds> LoginThrottle::retry_after(const boost::asio::ip::address& peer) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = failures_.find(client_key(peer));
  if (it == failures_.end()) return std::nullopt;
  auto& times = it->second;
  while (!times.empty() && times.front() + limits_.window <= now) times.pop_front();
  if (times.empty()) {
    failures_.erase(it);
    return std::nullopt;
  }
  if (times.size() < limits_.max_failures) return std::nullopt;
  auto wait = std::chrono::ceil<std::chrono::seconds>(times.front() + limits_.window - now);
  return std::max(wait, std::chrono::seconds(1));
}

void LoginThrottle::failed(const boost::asio::ip::address& peer) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  std::string key = client_key(peer);
  if (!failures_.count(key) && failures_.size() >= limits_.max_peers) prune(now);
  auto& times = failures_[key];
  times.push_back(now);
  while (times.size() > limits_.max_failures) times.pop_front();
}

void LoginThrottle::succeeded(const boost::asio::ip::address& peer) {
  std::lock_guard lock(mu_);
  failures_.erase(client_key(peer));
}

void LoginThrottle::prune(Clock::time_point now) {
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->second.empty() || it->second.back() + limits_.window <= now)
      it = failures_.erase(it);
    else
      ++it;
  }
  if (failures_.size() < limits_.max_peers) return;
  // Still full: forget the peer whose last failure is oldest.
  auto oldest = std::min_element(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) {
    return a.second.back() < b.second.back();
  });
  failures_.erase(oldest);
}

}  // namespace corvanta::auth

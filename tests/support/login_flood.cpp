#include "support/login_flood.hpp"

#include <chrono>

namespace cv::test_support {

namespace {

const std::string kWrongAuth = "Authorization: Basic YWRtaW46YS13cm9uZy1ndWVzcw==";  // admin:a-wrong-guess

}  // namespace

HttpResponse status_with_auth(const std::string& base, const std::string& auth, bool http2,
                              const std::string& from) {
  HttpRequest r;
  r.url = base + "/api/status";
  r.headers = {auth};
  r.http2 = http2;
  r.from_address = from;
  return http_request(r);
}

LoginFlood::LoginFlood(const std::string& base, bool http2) {
  for (int a = 0; a < kAddresses; ++a)
    for (int k = 0; k < 9 + a % 2; ++k) threads_.emplace_back([this, a, base, http2] { guess(a, base, http2); });
}

LoginFlood::~LoginFlood() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void LoginFlood::guess(int address, const std::string& base, bool http2) {
  const std::string from = "127.0.0." + std::to_string(2 + address);
  std::unique_lock lock(mu_);
  while (!stop_) {
    lock.unlock();
    const auto r = status_with_auth(base, kWrongAuth, http2, from);
    lock.lock();
    ++by_address_[address][r.status];
    ++by_status_[r.status];
    if (r.status == 429 && stop_cv_.wait_for(lock, r.retry_after(), [this] { return stop_; })) return;
  }
}

bool LoginFlood::in_full_swing() const {
  std::lock_guard lock(mu_);
  if (by_address_.size() < static_cast<std::size_t>(kAddresses)) return false;
  for (const auto& [address, statuses] : by_address_)
    if (!statuses.contains(401) || !statuses.contains(429)) return false;
  return true;
}

long LoginFlood::of_status(long status) const {
  std::lock_guard lock(mu_);
  auto it = by_status_.find(status);
  return it == by_status_.end() ? 0 : it->second;
}

std::string LoginFlood::summary() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& [status, n] : by_status_) out += std::to_string(status) + ": " + std::to_string(n) + "; ";
  return out;
}

}  // namespace cv::test_support

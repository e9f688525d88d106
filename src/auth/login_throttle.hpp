#pragma once
// Failed owner logins per peer: after too many wrong passwords from one
// address (an IPv6 peer counts by its /64) within the window, its password
// checks are refused until the oldest failure ages out. A success clears it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <utility>  // before Asio (g++ 12)
#include <boost/asio/ip/address.hpp>

namespace corvanta::auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t max_failures = 10;
    std::chrono::seconds window{300};
    std::size_t max_peers = 4096;  // addresses tracked at once
  };
  LoginThrottle();
  LoginThrottle(Limits limits, std::function<Clock::time_point()> now);

  // Whole seconds (at least 1) until the peer may try again; none when it may now.
  std::optional<std::chrono::seconds> retry_after(const boost::asio::ip::address& peer);
  void failed(const boost::asio::ip::address& peer);
  void succeeded(const boost::asio::ip::address& peer);

 private:
  void prune(Clock::time_point now);
  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> failures_;
};

}  // namespace corvanta::auth

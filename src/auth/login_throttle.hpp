#pragma once
// Failed owner logins per peer: after too many wrong passwords from one
// address (an IPv6 peer counts by its /64) within the window, its password
// checks are refused until the oldest failure ages out. A success clears it.
// A check counts from the moment it begins: checks still running hold the
// peer's remaining attempts, so concurrent guesses cannot all pass the limit
// before the first of them fails. Checks running at once, over all peers,
// are bounded too.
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

#include "lib/result.hpp"

namespace corvanta::auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t max_failures = 10;
    std::chrono::seconds window{300};
    std::size_t max_peers = 4096;  // addresses tracked at once
    std::size_t max_checks = 32;   // password checks under way at once, all peers
  };

  // One password check under way. Settled by failed() or succeeded(); one
  // dropped unsettled counts as a failure.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    void failed();
    void succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string key);
    LoginThrottle* throttle_;
    std::string key_;
  };

  LoginThrottle();
  LoginThrottle(Limits limits, std::function<Clock::time_point()> now);

  // A check the peer may run now, or the whole seconds (at least 1) it must
  // wait before it may try again.
  Result<Attempt, std::chrono::seconds> begin(const boost::asio::ip::address& peer);

 private:
  struct Peer {
    std::deque<Clock::time_point> failures;
    std::size_t checking = 0;
  };
  void settle(const std::string& key, bool ok);
  // Makes room for one more peer; false when every tracked peer is checking.
  bool make_room(Clock::time_point now);
  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, Peer> peers_;
  std::size_t checking_ = 0;
};

}  // namespace corvanta::auth

#pragma once
// Failed owner logins per peer: after too many wrong passwords from one
// address (an IPv6 peer counts by its /64) within the window, its password
// checks are refused until the oldest failure ages out. A success clears it.
// A check counts from the moment it begins: checks still running or waiting
// hold the peer's remaining attempts, so concurrent guesses cannot all pass
// the limit before the first of them fails. Key derivations running at once,
// over all peers, are bounded too (fair::Turns): one beyond the bound waits
// its turn, for a while, rather than being refused at once, and the peer
// with the fewest running goes first.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <utility>  // before Asio (g++ 12)
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "async/notice.hpp"
#include "auth/password_pool.hpp"
#include "lib/fair_turns.hpp"
#include "lib/result.hpp"

namespace corvanta::auth {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t max_failures = 10;
    std::chrono::seconds window{300};
    std::size_t max_peers = 4096;  // addresses tracked at once
    // Key derivations under way at once, all peers: one a thread that runs
    // them, so a check given a slot never queues again behind others.
    std::size_t max_checks = kPasswordHashThreads;
    std::size_t max_waiting = 128;  // checks waiting for one of those, all peers
    // How long a check waits for its turn: well within a client's patience.
    std::chrono::milliseconds max_wait{10'000};
    std::size_t max_peer_checks = 4;  // one peer's checks running or waiting
  };

  // Why a check may not run now, and the whole seconds (at least 1) to wait.
  struct Refusal {
    enum class Reason {
      failures,  // the peer's window is full of failed guesses
      busy,      // too many checks under way, the peer's own or all of them,
                 // or its waiting place given to a peer waiting with fewer
    };
    Reason reason;
    std::chrono::seconds retry_after;
    bool operator==(const Refusal&) const = default;
  };

  // One password check of a peer. Settled by failed() or succeeded(); one
  // dropped unsettled counts as a failure. A check that runs a key derivation
  // takes a slot first.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    ~Attempt();
    // Waits for one of the slots over all peers; the refusal when the peer
    // has its share of checks under way, when there is no waiting place for
    // it, or when the wait passed; the attempt is then settled as though
    // never made.
    boost::asio::awaitable<Status<Refusal>> take_slot();
    void failed();
    void succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string key);
    void withdraw();
    void release_slot();
    LoginThrottle* throttle_;
    std::string key_;
    bool slot_ = false;
  };

  LoginThrottle();
  LoginThrottle(Limits limits, std::function<Clock::time_point()> now);

  // An attempt the peer may make now, or why not.
  Result<Attempt, Refusal> begin(const boost::asio::ip::address& peer);
  // Checks waiting for a slot now.
  std::size_t waiting() const;

 private:
  struct Peer {
    std::deque<Clock::time_point> failures;
    std::size_t checking = 0;
  };
  // A check waiting for its slot, woken when given one or displaced.
  struct Waiter {
    async::Notice notice;
    bool granted = false;
  };
  struct Entered {
    fair::Arrival arrival = fair::Arrival::refused;
    std::uint64_t id = 0;
    std::shared_ptr<Waiter> waiter;  // when it waits
  };
  enum class Outcome { failed, succeeded, withdrawn };
  void settle(const std::string& key, Outcome outcome);
  Entered enter(const std::string& key);
  // Whether the waiter holds its slot now; otherwise it is gone from the queue.
  bool stop_waiting(std::uint64_t id);
  void finish_check(const std::string& key);
  // Makes room for one more peer; false when every tracked peer is checking.
  bool make_room(Clock::time_point now);
  Limits limits_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Peer> peers_;
  fair::Turns turns_;
  std::uint64_t next_waiter_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvanta::auth

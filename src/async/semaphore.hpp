#pragma once
// Semaphore: a counting semaphore for coroutines. Waiters are served in the
// order they asked (a free permit never jumps the queue); close() fails every
// waiter and every later request. Thread-safe: permits may be released on
// any thread, waiters resume on their own executors.
#include <utility>  // before Asio (g++ 12)

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "async/cancel.hpp"
#include "async/parked_handler.hpp"
#include "lib/result.hpp"

namespace corvanta::async {

class Semaphore;

// One permit; returned to its semaphore when released or dropped.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release();
  bool held() const { return owner_ != nullptr; }

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Semaphore> owner_;
};

enum class AcquireError { closed, cancelled };

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits);

  // Waits for a permit; fails once the semaphore is closed, or when the
  // token is raised first (the waiter then leaves the queue).
  boost::asio::awaitable<Result<Permit, AcquireError>> acquire(CancelToken cancel = {});
  // A permit at once, or none (also when others are queued or it is closed).
  std::optional<Permit> try_acquire();

  void close();
  bool is_closed() const;
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  friend class Permit;
  using Outcome = Result<Permit, AcquireError>;
  struct Waiter {
    std::uint64_t id;
    detail::ParkedHandler<Outcome> handler;
    CancelRegistration registration;
  };
  void give_back();
  void leave_queue(std::uint64_t id);

  mutable std::mutex mu_;
  std::size_t available_;
  bool closed_ = false;
  std::uint64_t next_id_ = 1;
  std::deque<Waiter> waiters_;
};

}  // namespace corvanta::async
